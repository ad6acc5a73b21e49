// A service for the service host's round trip under the real service manager: a body that only logs
// its calls, run by svc::Run. The service manager starts it as
//   svc_test_service <log file> [shutdown]
// and it logs, at trace verbosity, into <log file> (appended): "body Start", "body Stop", "body Wait",
// with the host's own lines around them. With "shutdown" its Start hands the host's control handler the
// shutdown request, as the service manager does when the system shuts down, and the run must end by it.
#include <string>
#include <string_view>

#include "base/svc/svc.h"
#include "common/log/log.h"
#include "common/platform/files.h"
#include "common/platform/service.h"

namespace {

using namespace corvantis;

class LoggingBody final : public base::svc::Service {
 public:
  explicit LoggingBody(bool deliverShutdown) : deliverShutdown_(deliverShutdown) {}
  std::string Name() const override { return "base"; }
  const sync::Signal& ShutdownChannel() const override { return shutdown_; }
  void Start() override {
    log::Info().Println("body Start");
    if (deliverShutdown_) {
      log::Info().Println("shutdown delivered", platform::DeliverServiceControl(5));
    }
  }
  void Stop() override {
    log::Info().Println("body Stop");
    shutdown_.Raise();
  }
  void Wait() override {
    shutdown_.Wait();
    log::Info().Println("body Wait");
  }

 private:
  const bool deliverShutdown_;
  sync::Signal shutdown_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto fd = platform::OpenAppend(argv[1], 0644);
  if (!fd) return 3;
  if (!log::InitWriter(log::FdSink(*fd), "base", 6)) return 4;
  LoggingBody body(argc > 2 && std::string_view(argv[2]) == "shutdown");
  auto run = base::svc::Run(body);
  log::Info().Println("run ended", run ? std::string("ok") : run.error().text());
  return run ? 0 : 20;
}
