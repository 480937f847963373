// Makes one chosen write of the archive fail, to show that the transaction around it leaves
// nothing behind.
#pragma once

#include <string>
#include <string_view>

namespace test {

// SQL creating the trigger `name` that fails every `event` with `message`; `event` is a trigger's
// event and condition, for example "INSERT ON kv WHEN NEW.key = 'cursor'".
inline std::string refuse(std::string_view name, std::string_view event, std::string_view message) {
  return "CREATE TRIGGER " + std::string(name) + " BEFORE " + std::string(event) +
         " BEGIN SELECT RAISE(ABORT, '" + std::string(message) + "'); END;";
}

// The same for the key `key` of `kv`, however it is written: inserted, overwritten or deleted.
inline std::string refuse_kv(std::string_view key, std::string_view message) {
  const std::string is = " = '" + std::string(key) + "'";
  return refuse(std::string(key) + "_inserted", "INSERT ON kv WHEN NEW.key" + is, message) +
         refuse(std::string(key) + "_updated", "UPDATE ON kv WHEN OLD.key" + is, message) +
         refuse(std::string(key) + "_deleted", "DELETE ON kv WHEN OLD.key" + is, message);
}

// SQL that makes every read of the key `key` of `kv` fail with "malformed JSON" (its stored
// value, read through a view, must be JSON), while the other keys read as before. Writes of `kv`
// then fail too. The archive's own views that read `kv` go on naming `kv` (the rename leaves them
// alone), so they read through the new view as well.
inline std::string unreadable_kv(std::string_view key) {
  return "PRAGMA legacy_alter_table = ON; ALTER TABLE kv RENAME TO kv_stored; PRAGMA "
         "legacy_alter_table = OFF; CREATE VIEW kv AS SELECT key, CASE key WHEN '" +
         std::string(key) + "' THEN json(value) ELSE value END AS value FROM kv_stored;";
}

}  // namespace test
