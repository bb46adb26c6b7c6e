// Format: printf into a std::string, for every part of the host.
#include <cstdarg>

#include "standin.h"

std::string Format(const char *fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    return text;
}
