#pragma once

// One typed value of the user's settings store, owning its data buffer.

#include <QString>

#include <cstdint>
#include <vector>

class CRegVal {
public:
    CRegVal() = default;
    explicit CRegVal(const char* text) { SetValue(text, false); }
    CRegVal(const CRegVal&) = delete;
    CRegVal& operator=(const CRegVal&) = delete;

    // Text with its terminating NUL; type 2 (expandable) or 1.
    void SetValue(const char* text, bool expandable);
    // Text types (1, 2, 6) as stored, without expanding variables.
    bool GetValue(QString& out) const;
    void SetType(uint32_t type) { m_nType = type; }
    uint32_t GetType() const { return m_nType; }
    uint8_t* AllocateDataBuffer(uint32_t size);
    void FreeDataBuffer();
    const std::vector<uint8_t>& Data() const { return m_data; }

private:
    std::vector<uint8_t> m_data;
    uint32_t m_nType = 0;
};
