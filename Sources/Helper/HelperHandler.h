// The helper's side of the protocol for one connection: ping and the GUI-session list answer
// anyone the listener admitted; the four calls that change the machine run only when their
// authorization holds the administrator right, decided afresh per call; the legacy calls without
// an authorization are refused. Every call but the one-way legacy finalize is counted in the
// process's activity tracker. The handler holds no state that changes; the work is done by the
// functions it was built with.
//
// Threads: calls arrive on the connection's queue; calls of different connections may overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Helper/ActivityTracker.h"
#include "Helper/NuvroHelperXPC.h"
#include "Helper/helper_results.h"

namespace nv::helper {

struct HandlerFunctions {
  int64_t buildABI = 1;
  std::function<std::vector<int64_t>()> enumerate;
  std::function<UninstallResult(bool acceptAudioInterruption)> uninstall;
  std::function<bool(const std::string& path)> removeBundle;
  std::function<void()> finalize;
  std::function<InstallResult(const std::string& pkgPath, const std::string& manifestJSON,
                              bool acceptAudioInterruption)>
      install;
  std::function<bool(const std::vector<uint8_t>& authorization)> authorize;
  std::shared_ptr<ActivityTracker> activity;  // null: calls are not counted
};

class HelperHandler final : public NuvroHelperProtocol {
 public:
  explicit HelperHandler(HandlerFunctions functions) : f_(std::move(functions)) {}

  void ping(TextReply reply) override;
  void enumerateActiveGuiDomains(TextReply reply) override;
  void prepareForRemoval(bool acceptAudioInterruption, TextReply reply) override;
  void removeAppBundle(std::string path, FlagReply reply) override;
  void finalizeRemoval() override;
  void installSystemPkg(std::string pkgPath, std::string manifestJSON,
                        bool acceptAudioInterruption, TextReply reply) override;
  void prepareForRemoval(Bytes authorization, bool acceptAudioInterruption,
                         TextReply reply) override;
  void removeAppBundle(Bytes authorization, std::string path, FlagReply reply) override;
  void finalizeRemoval(Bytes authorization, FlagReply reply) override;
  void installSystemPkg(Bytes authorization, std::string pkgPath, std::string manifestJSON,
                        bool acceptAudioInterruption, TextReply reply) override;

 private:
  // begin() now, end() when it goes out of scope (after the reply), on every path.
  class Bracket {
   public:
    explicit Bracket(ActivityTracker* tracker) : tracker_(tracker) {
      if (tracker_) tracker_->begin();
    }
    ~Bracket() {
      if (tracker_) tracker_->end();
    }
    Bracket(const Bracket&) = delete;
    Bracket& operator=(const Bracket&) = delete;

   private:
    ActivityTracker* tracker_;
  };
  Bracket bracket() const { return Bracket(f_.activity.get()); }
  bool authorized(const Bytes& authorization) const {
    return f_.authorize && f_.authorize(authorization);
  }

  const HandlerFunctions f_;
};

}  // namespace nv::helper
