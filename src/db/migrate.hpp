// The archive's schema history: how a file of any earlier version reaches the current one.
#pragma once

#include <expected>
#include <string>

#include "db/connection.hpp"

namespace db {

// Brings the file below SCHEMA_VERSION to it in one transaction, so that a failure leaves the file
// as it was and the next open tries again. The version is read again under the write lock: another
// connection may have migrated the file meanwhile. An empty file is made with the schema script;
// any other gets the tables of version 4 that it lacks, runs in order every step of a later
// version than its own, then has its views made again as the schema script has them.
std::expected<void, std::string> migrate(Connection& conn);

}  // namespace db
