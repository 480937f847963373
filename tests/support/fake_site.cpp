/*
 * Starts a Python script as a child process and drives it over two pipes, one JSON value per line
 * each way. The constructor waits for a first line, sent unasked, that carries the port; after
 * that each command is written and its reply read before the next, so replies are matched to
 * commands by order alone. Scripting routes, fetching the recorded requests, resetting and
 * releasing are all commands of this kind. The free functions at the end work without that
 * process.
 */
#include "support/fake_site.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace test {

FakeSite::FakeSite() {
  ::signal(SIGPIPE, SIG_IGN);  // a site that died must fail the test, not kill it
  int in[2], out[2];
  // Close-on-exec leaves the child only the copies that dup2 puts on 0 and 1. Were it to inherit
  // in[1] too, its input would not end when the destructor closes to_site_, and waitpid would
  // hang.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string script = std::string(VELMORIN_SOURCE_DIR) + "/tests/fake_site/fake_site.py";
  std::string python = "python3";
  char* argv[] = {python.data(), script.data(), nullptr};
  int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  to_site_ = in[1];
  from_site_ = out[0];
  if (rc != 0) throw std::runtime_error(std::string("spawn python3: ") + std::strerror(rc));
  port_ = read_reply().at("port").get<int>();
}

FakeSite::~FakeSite() {
  ::close(to_site_);  // the site stops when its input ends
  ::close(from_site_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string FakeSite::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

common::Json FakeSite::read_reply() {
  // One read may bring part of a line or several lines; what follows the first newline stays in
  // pending_ for the next call.
  for (;;) {
    auto newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return common::Json::parse(line);
    }
    char buf[65536];
    ssize_t n = ::read(from_site_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the fake site stopped");
    pending_.append(buf, static_cast<size_t>(n));
  }
}

common::Json FakeSite::command(const common::Json& command) {
  std::string line = command.dump() + "\n";
  for (size_t done = 0; done < line.size();) {
    ssize_t n = ::write(to_site_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the fake site stopped");
    done += static_cast<size_t>(n);
  }
  return read_reply();
}

void FakeSite::route(std::string_view method, std::string_view target, common::Json answers) {
  command({{"op", "route"}, {"method", method}, {"target", target}, {"answers", answers}});
}

void FakeSite::route_path(std::string_view method, std::string_view path, common::Json answers) {
  command({{"op", "route"}, {"method", method}, {"path", path}, {"answers", answers}});
}

common::Json FakeSite::requests() { return command({{"op", "requests"}}).at("requests"); }

void FakeSite::reset() { command({{"op", "reset"}}); }

void FakeSite::release() { command({{"op", "release"}}); }

int closed_port() {
  // Bound once, at the first call, so later calls give the same port. The zeroed sin_port lets the
  // kernel choose, and getsockname tells which it chose.
  static const int port = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error(std::string("closed_port: ") + std::strerror(errno));
    }
    return ntohs(addr.sin_port);  // the socket stays open, bound, until the process ends
  }();
  return port;
}

std::string from_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  // Each character adds 6 bits, and a byte leaves once 8 are waiting. For "TQ==", T is 19 and Q is
  // 16: bits is 1232 with 12 waiting, 1232 >> 4 gives 77 ('M'), and the last 4 bits are dropped.
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) continue;  // padding
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

common::Json answer(int status, std::string_view body) {
  return {{"status", status}, {"body", body}};
}

}  // namespace test
