// The command table's check of its rows, at build time: a row names one key for each argument of
// its body. This program builds with right rows; built with SHORT_ROW, it holds a row that names
// one key fewer than its body takes arguments, and the build must fail on the table's own check
// (CommandTable.AShortRowFailsTheBuild in tests/CMakeLists.txt).
#include <string>

#include "app/command_table.hpp"

namespace {

void body(app::Job&, std::string, bool) {}
void archive_body(app::Job&, app::Archive&, std::string) {}

#ifdef SHORT_ROW
constexpr app::Command ROWS[] = {app::row<"short", body, app::AtEnd::leave, "text">()};
#else
constexpr app::Command ROWS[] = {
    app::row<"right", body, app::AtEnd::leave, "text", "flag">(),
    app::row<"archive", archive_body, app::AtEnd::finish, "text">(),
};
#endif

}  // namespace

int main() { return ROWS[0].name.empty() ? 1 : 0; }
