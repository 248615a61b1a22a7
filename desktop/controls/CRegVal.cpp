/*
 * Holds a value as raw bytes with a separate type number, so filling the buffer directly leaves
 * the type to SetType.
 */
#include "CRegVal.h"

#include "registry.h"

#include <cstring>

void CRegVal::SetValue(const char* text, bool expandable)
{
    const char* value = text ? text : "";
    size_t length = std::strlen(value);
    // The NUL is stored too: "1" takes 2 bytes, null text 1.
    std::memcpy(AllocateDataBuffer(uint32_t(length + 1)), value, length + 1);
    m_nType = expandable ? desktop::kRegExpandSz : desktop::kRegSz;
}

bool CRegVal::GetValue(QString& out) const
{
    if (m_nType != desktop::kRegSz && m_nType != desktop::kRegExpandSz && m_nType != desktop::kRegLink)
        return false;
    size_t length = 0;
    // Stops at the buffer's end as well, since stored data may lack a NUL.
    while (length < m_data.size() && m_data[length] != 0)
        ++length;
    out = QString::fromUtf8(reinterpret_cast<const char*>(m_data.data()), qsizetype(length));
    return true;
}

uint8_t* CRegVal::AllocateDataBuffer(uint32_t size)
{
    m_data.assign(size, 0);
    return m_data.data();
}

void CRegVal::FreeDataBuffer()
{
    m_data.clear();
    m_data.shrink_to_fit();
}
