// The driver object: owns the context and the plug-in and is what the bundle's factory hands to
// the host, through GetReference(). The reference stays valid for the driver's life.
#pragma once

#include <memory>

#include "Platform/Audio/PlugInKit/PlugIn.h"

namespace aspl {

class Driver {
 public:
  Driver(std::shared_ptr<Context> context, std::shared_ptr<PlugIn> plugIn);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  AudioServerPlugInDriverRef GetReference() { return &ref_.table; }
  const std::shared_ptr<Context>& GetContext() const { return context_; }
  const std::shared_ptr<PlugIn>& GetPlugIn() const { return plugIn_; }

  // The driver behind a reference this kit handed out; null for anything else.
  static Driver* FromReference(AudioServerPlugInDriverRef ref);

 private:
  struct Reference {
    AudioServerPlugInDriverInterface* table;  // must stay first: the reference points here
    Driver* self;
    uint32_t magic;
  };
  std::shared_ptr<Context> context_;
  std::shared_ptr<PlugIn> plugIn_;
  Reference ref_;
};

}  // namespace aspl
