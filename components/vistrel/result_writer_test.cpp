#include "components/vistrel/result_writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "components/vistrel/vistrel.h"

// The first write is held until released: pictures handed over meanwhile replace each other, the
// newest is written next, and the cycle gets blocks of the picture's size back.
TEST(ResultWriter, WritesTheNewestAndHandsBlocksBack) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  std::vector<unsigned> written;
  ResultWriter writer(
      [&](const RTC::TimedOctetSeq& s) {
        std::unique_lock<std::mutex> lock(mutex);
        written.push_back(s.tm.sec);
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
      },
      transferFrame);
  RTC::TimedOctetSeq sample;
  sample.data.length(1000);
  const auto handOver = [&](unsigned sec) {
    sample.tm.sec = sec;
    sample.data[0] = static_cast<CORBA::Octet>(sec);
    writer.hand(sample);
    EXPECT_EQ(sample.data.length(), 1000u);
  };
  handOver(1);
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return !written.empty(); });
  }
  handOver(2);
  handOver(3);
  EXPECT_EQ(writer.replaced(), 1u);
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  writer.flush();
  EXPECT_EQ(written, (std::vector<unsigned>{1, 3}));

  writer.stop();
  handOver(4);
  writer.flush();
  EXPECT_EQ(written.size(), 2u);
}
