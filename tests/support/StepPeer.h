// A process that makes numbered changes on request, for tests in which
// another process follows a writer step by step.
//
//     StepPeer writer([] { return std::make_unique<MyWriter>(); });
//     ASSERT_TRUE(writer.ready());
//     ASSERT_TRUE(writer.run(0));     // MyWriter::step(0) has returned
//     ...
//     EXPECT_EQ(writer.finish(), 0);  // MyWriter destroyed, the child ended
//
// The child makes its body in a thread of its own, so that it gets an event
// loop of its own (the loop of the thread that forked belongs to this
// process), and serves that loop between steps. The body's destructor runs
// before the child ends. The child exits with 0 after "end", 1 when the
// body or a step raised (the error is printed).
#pragma once

#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Dovra/EventLoop.h"
#include "support/Process.h"

namespace TestSupport {

class StepPeer {
 public:
  struct Body {
    virtual ~Body() = default;
    virtual void step(int n) = 0;
  };
  using Make = std::function<std::unique_ptr<Body>()>;

  explicit StepPeer(Make const& make) {
    child_ = Child::start([&] {
      toChild_.useForReading();
      fromChild_.useForWriting();
      int result = 1;
      std::thread([&] { result = serve(make); }).join();
      return result;
    });
    toChild_.useForWriting();
    fromChild_.useForReading();
  }

  bool ready(double timeout = 30) { return fromChild_.readLine(timeout) == std::optional<std::string>("ready"); }
  // Asks for step n; true once the child has made it.
  bool run(int n, double timeout = 30) {
    toChild_.writeLine(std::to_string(n));
    return fromChild_.readLine(timeout) == std::optional<std::string>("done " + std::to_string(n));
  }
  // Ends the child; its exit code (nullopt on timeout).
  std::optional<int> finish(double timeout = 30) {
    toChild_.writeLine("end");
    return child_.wait(timeout);
  }

 private:
  int serve(Make const& make) {
    try {
      std::unique_ptr<Body> body = make();
      fromChild_.writeLine("ready");
      auto& loop = Dovra::Platform::EventLoop::current();
      for (;;) {
        loop.runOnce(0.002);
        auto const line = toChild_.readLine(0.002);
        if (!line) continue;
        if (*line == "end") break;
        int const n = std::stoi(*line);
        body->step(n);
        fromChild_.writeLine("done " + std::to_string(n));
      }
      return 0;
    } catch (std::exception const& e) {
      std::cerr << "StepPeer: " << e.what() << std::endl;
      return 1;
    }
  }

  Pipe toChild_, fromChild_;
  Child child_;
};

}  // namespace TestSupport
