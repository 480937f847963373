// Runs a program to its end and collects what it wrote.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace test {

struct Ran {
  int status = -1;    // exit status, or 128 + signal
  std::string out;    // standard output
  std::string err;    // standard error
  long peak_kib = 0;  // the largest resident memory of the program, or of a child it waited for
};

// Runs `program` with `args` (not including the program itself) in `cwd` (when not empty), with
// the environment of this process plus `env` (a value of "\x01" removes the variable).
Ran run(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env = {}, const std::string& cwd = {});

// Runs the built velmorin executable.
inline Ran velmorin(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {},
                    const std::string& cwd = {}) {
  return run(VELMORIN_EXE, args, env, cwd);
}

}  // namespace test
