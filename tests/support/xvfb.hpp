#pragma once
// A private X server for one test process: Xvfb on a display number of its
// own choosing, not listening on the network.
#include <sys/types.h>

#include <string>

namespace kelo::test {

class Xvfb {
 public:
  // A new server; `display` reuses a number (after kill()), -1 lets it pick.
  explicit Xvfb(int display = -1);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N"
  const std::string& name() const { return name_; }
  int number() const { return number_; }
  // Ends the server at once, as a crash would.
  void kill();

 private:
  void start(int display);
  pid_t pid_ = -1;
  int number_ = -1;
  std::string name_;
};

}  // namespace kelo::test
