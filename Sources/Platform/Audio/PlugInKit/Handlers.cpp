#include "Platform/Audio/PlugInKit/Handlers.h"

#include <cstring>

namespace aspl {

void IORequestHandler::OnReadClientInput(const std::shared_ptr<Client>&,
                                         const std::shared_ptr<Stream>&, Float64, Float64,
                                         void* buff, UInt32 buffBytesSize) {
  std::memset(buff, 0, buffBytesSize);
}

void IORequestHandler::OnProcessClientInput(const std::shared_ptr<Client>&,
                                            const std::shared_ptr<Stream>& stream, Float64,
                                            Float64, Float32* frames, UInt32 frameCount,
                                            UInt32 channelCount) {
  stream->ApplyProcessing(frames, frameCount * channelCount);
}

void IORequestHandler::OnProcessClientOutput(const std::shared_ptr<Client>&,
                                             const std::shared_ptr<Stream>& stream, Float64,
                                             Float64, Float32* frames, UInt32 frameCount,
                                             UInt32 channelCount) {
  stream->ApplyProcessing(frames, frameCount * channelCount);
}

void IORequestHandler::OnWriteClientOutput(const std::shared_ptr<Client>&,
                                           const std::shared_ptr<Stream>&, Float64, Float64,
                                           const void*, UInt32) {}

void IORequestHandler::OnProcessMixedOutput(const std::shared_ptr<Stream>&, Float64, Float64,
                                            Float32*, UInt32, UInt32) {}

void IORequestHandler::OnWriteMixedOutput(const std::shared_ptr<Stream>&, Float64, Float64,
                                          const void*, UInt32) {}

}  // namespace aspl
