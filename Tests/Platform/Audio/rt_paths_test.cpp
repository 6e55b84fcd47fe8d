// The real-time entry points allocate nothing: the kit's IO operations, the ring's copies and
// cycle publication, and a simulated device's cycle (input generation and the output sink).
#include <gtest/gtest.h>

#include <vector>

#include "Platform/Audio/Base/io_ring.h"
#include "Platform/Audio/PlugInKit/Driver.h"
#include "Platform/Audio/Server/simulated_device.h"
#include "Support/alloc_guard.h"
#include "temp_sysroot.h"

namespace nv::audio {
namespace {

TEST(RealTimePaths, KitIoOperationsAllocateNothing) {
  auto context = std::make_shared<aspl::Context>();
  auto device = std::make_shared<aspl::Device>(context);
  aspl::StreamParameters sp;
  sp.Direction = aspl::Direction::Input;
  auto stream = device->AddStreamWithControlsAsync(sp);
  // A volume of 0.5 gives the process step samples to scale, so the measured path includes the
  // gain.
  stream->GetVolumeControl()->SetScalarValue(0.5f);
  auto plugIn = std::make_shared<aspl::PlugIn>(context);
  plugIn->AddDevice(device);
  aspl::Driver driver(context, plugIn);
  AudioServerPlugInDriverRef ref = driver.GetReference();
  const AudioServerPlugInClientInfo info{1, 77, 1, nullptr};
  ASSERT_EQ((*ref)->AddDeviceClient(ref, device->GetID(), &info), 0);
  ASSERT_EQ((*ref)->StartIO(ref, device->GetID(), 1), 0);
  std::vector<float> buf(2 * 512);
  AudioServerPlugInIOCycleInfo cycle{};
  {
    // Counting begins here, after the buffer, client and IO start have made their allocations. The
    // block closes before StopIO, which may allocate.
    nv::test::RealTimeScope scope;
    for (int k = 0; k < 10; ++k) {
      cycle.mInputTime.mSampleTime = 512.0 * k;
      (*ref)->DoIOOperation(ref, device->GetID(), stream->GetID(), 1, kAudioServerPlugInIOOperationReadInput,
                            512, &cycle, buf.data(), nullptr);
      (*ref)->DoIOOperation(ref, device->GetID(), stream->GetID(), 1,
                            kAudioServerPlugInIOOperationProcessInput, 512, &cycle, buf.data(), nullptr);
    }
    EXPECT_EQ(scope.allocations(), 0u);
  }
  (*ref)->StopIO(ref, device->GetID(), 1);
}

// The counterpart to the zero checks: a guard that counted nothing would let those pass, so it has
// to notice a known allocation.
TEST(RealTimePaths, TheGuardSeesAllocationsOfThisThread) {
  nv::test::RealTimeScope scope;
  auto* p = new std::vector<float>(16);
  delete p;
  // At least two: the vector object itself and its storage for 16 floats.
  EXPECT_GE(scope.allocations(), 2u);
}

TEST(RealTimePaths, RingCopiesAndCyclesAllocateNothing) {
  IoRing ring;
  ASSERT_TRUE(ring.create(2, 2, 480, 48000.0));
  std::vector<float> frames(2 * 480, 0.5f);
  nv::test::RealTimeScope scope;
  // Runs 100 cycles of 480 frames, with t going 0, 480, up to 47520. Each block is written and
  // read back at the same frame time.
  for (uint64_t t = 0; t < 100 * 480; t += 480) {
    ring.writeInput(t, frames.data(), 480);
    ring.readInput(t, frames.data(), 480);
    ring.writeOutput(t, frames.data(), 480);
    ring.readOutput(t, frames.data(), 480);
    ring.publishCycle(t + 480, t);
  }
  EXPECT_EQ(scope.allocations(), 0u);
}

class SimulatedCycleTest : public nv::test::SysRootTest {};

TEST_F(SimulatedCycleTest, SimulatedDeviceCyclesAllocateNothing) {
  server::DevicesConfig cfg;
  std::string error;
  ASSERT_TRUE(server::parseDevicesConfig(
      R"({"devices":[{"uid":"n","channels":2,"source":{"type":"noise"}},
                     {"uid":"o","direction":"output","channels":2,"sink":{"type":"wav","path":"/out.wav"}}]})",
      &cfg, &error))
      << error;
  auto in = server::SimulatedDevice::create(cfg.devices[0], &error);
  auto out = server::SimulatedDevice::create(cfg.devices[1], &error);
  ASSERT_TRUE(in && out) << error;
  // Called before the guarded block, and its counterpart after it, because preparing and closing
  // the output lies outside the real-time part of the cycle.
  out->ioThreadStarting();
  std::vector<float> frames(2 * 480);
  {
    nv::test::RealTimeScope scope;
    for (uint64_t k = 0; k < 50; ++k) {
      // The second field is the cycle's first frame: cycle 2 starts at 960, so consecutive cycles
      // join without a gap.
      const server::IoCycle cycle{k, k * 480, 0, 480};
      in->beginCycle(cycle);
      in->readInput(1, cycle, frames.data());
      out->writeMix(cycle, frames.data());
    }
    EXPECT_EQ(scope.allocations(), 0u);
  }
  out->ioThreadStopped();
  // Samples are interleaved in pairs, so these are the first two frames of one channel. The buffer
  // began as zeros; equal values would suggest that nothing was generated.
  EXPECT_NE(frames[0], frames[2]);  // noise, per channel
}

}  // namespace
}  // namespace nv::audio
