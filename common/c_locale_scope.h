// The C locale for the calling thread while a scope lasts, for the code that formats numbers
// outside the core (the capture client, the recording server): printf's decimal point follows
// LC_NUMERIC, which the program or the environment may set (a German one prints "29,97").
#ifndef VORNA_C_LOCALE_SCOPE_H
#define VORNA_C_LOCALE_SCOPE_H

#include "c_locale.h"

class CLocaleScope {
public:
    CLocaleScope() : previous_(enterCLocale()) {}
    ~CLocaleScope() { leaveCLocale(previous_); }
    CLocaleScope(const CLocaleScope &) = delete;
    CLocaleScope &operator=(const CLocaleScope &) = delete;

private:
    locale_t previous_;
};

#endif
