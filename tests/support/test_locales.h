#pragma once

// The locales number texts are checked under, and a scope that sets one.

#include <gtest/gtest.h>

#include <clocale>
#include <string>

// C and two locales that write a comma before the fraction.
inline const char* const kTestLocales[] = {"C", "de_DE.UTF-8", "fr_FR.UTF-8"};

// The locale of the C library for as long as it lives (numbers in C
// functions follow it); a locale that cannot be had fails the test.
class LocaleScope {
public:
    explicit LocaleScope(const char* name) : m_previous(std::setlocale(LC_ALL, nullptr))
    {
        m_ok = std::setlocale(LC_ALL, name) != nullptr;
        if (!m_ok)
            ADD_FAILURE() << "locale " << name << " is not installed; scripts/install-deps (as root) generates it";
    }
    ~LocaleScope() { std::setlocale(LC_ALL, m_previous.c_str()); }
    LocaleScope(const LocaleScope&) = delete;
    LocaleScope& operator=(const LocaleScope&) = delete;
    bool ok() const { return m_ok; }

private:
    std::string m_previous;
    bool m_ok = false;
};
