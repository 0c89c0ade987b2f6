#pragma once
// Runs a program as a child with pipes on stdin/stdout/stderr, for end-to-end
// tests. The destructor kills and reaps the child, so a failing test never
// leaves a process behind; a test that is aborted takes it along too.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace testutil {

class ChildProcess {
 public:
  // With `output_file`, stdout and stderr go to that file instead of pipes:
  // for long-running children whose output nobody drains while the test
  // runs (a full pipe would block the child).
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& output_file = std::string()) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return;
    int file = output_file.empty() ? -1 : ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t parent = ::getpid();
    pid_ = fork();
    if (pid_ == 0) {
      end_with_parent(parent, SIGKILL);
      dup2(in[0], 0);
      dup2(file >= 0 ? file : out[1], 1);
      dup2(file >= 0 ? file : err[1], 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    if (file >= 0) ::close(file);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) ::close(fd);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void write_stdin(const std::string& s) { (void)!::write(in_, s.data(), s.size()); }
  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }

  // Waits for the exit and collects the output; -1 on timeout (child killed).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      drain(50);
      int st;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        drain(0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        reaped_ = true;
        return -1;
      }
    }
  }
  // Reads what is available for up to `ms` milliseconds.
  // Once both pipes are at their end it just waits `ms` (no busy loop of a
  // caller that drains until a deadline).
  void drain(int ms) {
    struct pollfd fds[2] = {{out_eof_ ? -1 : out_, POLLIN, 0}, {err_eof_ ? -1 : err_, POLLIN, 0}};
    if (poll(fds, 2, ms) <= 0) return;
    char buf[4096];
    if (fds[0].revents) {
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n > 0) out_text_.append(buf, static_cast<size_t>(n));
      else if (n == 0) out_eof_ = true;
    }
    if (fds[1].revents) {
      ssize_t n = ::read(err_, buf, sizeof buf);
      if (n > 0) err_text_.append(buf, static_cast<size_t>(n));
      else if (n == 0) err_eof_ = true;
    }
  }
  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }
  bool out_ended() const { return out_eof_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
  bool out_eof_ = false, err_eof_ = false;
};

}  // namespace testutil
