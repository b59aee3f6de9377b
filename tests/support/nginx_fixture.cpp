#include "nginx_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixtures.h"

namespace velkor::test {

namespace fs = std::filesystem;

namespace {

constexpr const char *kNginx = "/usr/sbin/nginx";
constexpr off_t kGarbageBytes = 32 << 20;

std::string read_file(const fs::path &p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void replace_all(std::string &text, const std::string &from, const std::string &to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A port that was free a moment ago; nginx may still lose it to another
// test, which the caller retries.
}  // namespace

nginx_server::nginx_server(bool tls) {
  if (access(kNginx, X_OK) != 0) {
    why_ = "nginx is not installed (scripts/install-deps installs it)";
    return;
  }
  char templ[] = "/tmp/velkor-nginx-XXXXXX";
  if (!mkdtemp(templ)) {
    why_ = "cannot create a temporary prefix";
    return;
  }
  prefix_ = templ;
  fs::create_directories(prefix_ + "/root");
  fs::create_directories(prefix_ + "/tmp");
  fs::create_directories(prefix_ + "/extra");
  {
    int fd = open((prefix_ + "/root/garbage.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, kGarbageBytes) != 0) why_ = "cannot create garbage.bin";
    std::ofstream(prefix_ + "/root/small.bin") << 'x';
    if (fd >= 0) close(fd);
  }
  for (int attempt = 0; attempt < 5 && why_.empty(); ++attempt) {
    if (start(tls)) return;
  }
  if (why_.empty()) why_ = "nginx did not start: " + read_file(prefix_ + "/error.log");
}

nginx_server::~nginx_server() {
  stop();
  if (!prefix_.empty()) {
    std::error_code ec;
    fs::remove_all(prefix_, ec);
  }
}

bool nginx_server::start(bool tls) {
  port_ = unused_port();
  std::string conf = read_file(fs::path(VELKOR_SOURCE_DIR) / "scripts/nginx-velkor.conf.in");
  replace_all(conf, "@PREFIX@", prefix_);
  replace_all(conf, "@ROOT@", prefix_ + "/root");
  replace_all(conf, "@LISTEN@", "127.0.0.1:" + std::to_string(port_));
  replace_all(conf, "@TLS@", "");
  std::ofstream(prefix_ + "/nginx.conf") << conf;

  if (tls) {
    tls_port_ = unused_port();
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                      " -keyout " + prefix_ + "/key.pem -out " + prefix_ + "/cert.pem" +
                      " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      why_ = "openssl could not make a certificate";
      return false;
    }
    std::ofstream(prefix_ + "/extra/tls.conf")
        << "server {\n  listen 127.0.0.1:" << tls_port_ << " ssl;\n"
        << "  ssl_certificate " << prefix_ << "/cert.pem;\n"
        << "  ssl_certificate_key " << prefix_ << "/key.pem;\n"
        << "  location = /empty { return 200; }\n}\n";
  }

  // the child may only make async-signal-safe calls: no allocation
  const std::string conf_path = prefix_ + "/nginx.conf";
  const std::string log_path = prefix_ + "/error.log";
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, STDIN_FILENO);
    dup2(devnull, STDOUT_FILENO);
    execl(kNginx, kNginx, "-p", prefix_.c_str(), "-c", conf_path.c_str(), "-e",
          log_path.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  if (pid < 0) {
    why_ = "fork failed";
    return false;
  }
  pid_ = pid;
  bool answered = wait_until(
      [&] {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;  // it exited: most likely the port was taken meanwhile
          return true;
        }
        return static_cast<bool>(raw_connect(port_)) &&
               (!tls || static_cast<bool>(raw_connect(tls_port_)));
      },
      std::chrono::milliseconds(10000));
  if (pid_ > 0 && answered) return true;
  stop();
  return false;
}

void nginx_server::kill_hard() { end_with(SIGKILL); }

void nginx_server::stop() { end_with(SIGTERM); }

void nginx_server::end_with(int sig) {
  if (pid_ <= 0) return;
  kill(pid_, sig);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string nginx_server::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string nginx_server::tls_base_url() const {
  return "https://localhost:" + std::to_string(tls_port_);
}

std::vector<nginx_server::request> nginx_server::requests() const {
  std::vector<request> out;
  std::ifstream in(prefix_ + "/access.log");
  std::string method, uri, length;
  int status = 0;
  double seconds = 0;
  while (in >> method >> uri >> length >> status >> seconds) {
    out.push_back({method, uri, length == "-" ? -1 : std::atoll(length.c_str()), status, seconds});
  }
  return out;
}

}  // namespace velkor::test
