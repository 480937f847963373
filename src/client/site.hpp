// The site's origin, the query form of texts, and the user texts of failed requests.
#pragma once

#include <string>
#include <string_view>

namespace client {

// The built-in origin, a setting of the build (VELMORIN_SITE_ORIGIN in CMake).
extern const std::string_view BUILTIN_SITE;

// The site's origin: the environment variable VELMORIN_SITE as it stands (no trimming; empty is
// used as empty) when it is set and valid UTF-8, else the built-in origin. Read anew at every
// call.
std::string site();

// `text` in query form: ASCII letters, digits and - . _ ~ stay, every other byte of its UTF-8
// becomes "%" and two upper-case hex digits (a space is %20, never +).
std::string percent_encode(std::string_view text);

// What the user sees when the site cannot be reached. The page compares with it byte for byte.
inline constexpr std::string_view OFFLINE = "אין חיבור לאתר.";

// What the user sees when the site began an answer whose head could not be read (malformed, too
// large, cut off): the connection is there, the site's answer is at fault.
inline constexpr std::string_view UNREADABLE = "האתר שלח תשובה שלא ניתן לקרוא.";

// What the user sees for an answer with status 400 or above: "האתר החזיר שגיאה {status}."
std::string status_text(long status);

}  // namespace client
