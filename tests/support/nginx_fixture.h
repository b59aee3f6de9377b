// Debian's nginx, started as a child process with a prefix of its own in a
// temporary directory, on a free loopback port, with the project's config.
#ifndef VELKOR_TEST_NGINX_FIXTURE_H
#define VELKOR_TEST_NGINX_FIXTURE_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace velkor::test {

class nginx_server {
 public:
  // With tls, a second listener speaks HTTPS with a self-signed certificate.
  explicit nginx_server(bool tls = false);
  ~nginx_server();
  nginx_server(const nginx_server &) = delete;
  nginx_server &operator=(const nginx_server &) = delete;

  // Empty when nginx is not installed or would not start; why() says why.
  bool running() const { return pid_ > 0; }
  const std::string &why() const { return why_; }

  std::string base_url() const;
  std::string tls_base_url() const;

  struct request {
    std::string method;
    std::string uri;
    long long content_length;  // -1 when the request had none
    int status;
    double seconds;
  };
  std::vector<request> requests() const;

  // Ends nginx at once with SIGKILL, as a crash would.
  void kill_hard();

 private:
  bool start(bool tls);
  void stop();
  void end_with(int sig);
  std::string prefix_;
  std::string why_;
  pid_t pid_ = -1;
  int port_ = 0;
  int tls_port_ = 0;
};

}  // namespace velkor::test

#endif
