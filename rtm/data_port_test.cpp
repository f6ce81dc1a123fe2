/*
 * Exercises the in-port's ring and byte budget, its decoding of CDR octets, the out-port's own
 * buffer and the ring buffer's peek order, all without any connection. Samples are written
 * straight to the ports through write, so no ORB request threads take part.
 */
#include "rtm/data_port.h"

#include <gtest/gtest.h>

#include <vector>

namespace RTC {
namespace {

// Stamps the seconds with the value as well, so a read can be traced by both its stamp and its
// payload.
TimedDoubleSeq sample(double v) {
  TimedDoubleSeq s;
  s.tm.sec = static_cast<CORBA::ULong>(v);
  s.tm.nsec = 0;
  s.data.length(1);
  s.data[0] = v;
  return s;
}

// The in-port's ring holds 64 samples by default: 100 writes of 0 to 99 overwrite the oldest 36,
// and the read must hand out sample 99.
TEST(InPortTest, ReadsNewestSampleFromRingOf64) {
  TimedDoubleSeq value = sample(-1);
  InPort<TimedDoubleSeq> in("in", value);
  EXPECT_EQ(in.getBufferLength(), 64u);
  EXPECT_FALSE(in.isNew());
  EXPECT_FALSE(in.read());  // nothing yet: the variable keeps its value
  EXPECT_EQ(value.data[0], -1);

  // Every one of the 100 writes goes in, because the default 192 MiB budget is far above one
  // double per sample.
  for (int i = 0; i < 100; ++i) in.write(sample(i));
  EXPECT_TRUE(in.isNew());
  EXPECT_EQ(in.bufferedCount(), 64u);  // the oldest were overwritten
  EXPECT_EQ(in.unreadCount(), 64u);
  EXPECT_TRUE(in.read());
  EXPECT_EQ(value.data[0], 99);
  EXPECT_EQ(value.tm.sec, 99u);
  // A read clears the new-sample flag but keeps the newest in the ring.
  EXPECT_FALSE(in.isNew());
  // A read without a new sample gives the newest again.
  value = sample(-1);
  // True again with 99, because the newest sample stays after a read.
  EXPECT_TRUE(in.read());
  EXPECT_EQ(value.data[0], 99);
}

// Rows: samples of the given sizes written to an in-port with a byte budget, then one read.
TEST(InPortTest, ByteBudgetDropsTheOldestAndAReadLetsGoOfTheRest) {
  // One row: a budget, the sizes written in order, and the stored bytes and lengths expected
  // before and after the single read.
  struct Case {
    const char* what;
    size_t budget;
    std::vector<size_t> sizes;
    bool lastStored;
    size_t heldBytes;      // before the read
    size_t newestLength;   // what the read hands out
    size_t heldAfterRead;  // the newest stays for a read without a new sample
  };
  // Seventy samples of 300 bytes, more than the 64 the ring can count.
  const std::vector<size_t> burst(70, 300);
  // Traces: three 400-byte samples reach 1200, over 1000, so the first goes and 800 remain. The
  // 300-byte burst settles at 3 x 300 = 900, since a fourth would make 1200. A 5000-byte sample is
  // refused and the 100 stays. Under a 1 MiB budget the ring's 64 slots bound it at 64 x 300 =
  // 19200.
  const Case cases[] = {
      {"within the budget", 1000, {100, 200, 300}, true, 600, 300, 300},
      {"past the budget the oldest go", 1000, {400, 400, 400}, true, 800, 400, 400},
      {"a burst of large samples holds the budget at most", 1000, burst, true, 900, 300, 300},
      {"a sample larger than the whole budget is not stored",
       1000,
       {100, 5000},
       false,
       100,
       100,
       100},
      {"the count still bounds a budget that is not reached", 1 << 20, burst, true, 64 * 300, 300,
       300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TimedOctetSeq value;
    // A fresh port for each row, so no bytes carry over between rows.
    InPort<TimedOctetSeq> in("img", value);
    in.setMaxBufferBytes(c.budget);
    EXPECT_EQ(in.maxBufferBytes(), c.budget);
    bool stored = false;
    for (size_t n : c.sizes) {
      TimedOctetSeq s;
      s.data.length(static_cast<CORBA::ULong>(n));
      // Keeps only the last write's result, which the row's lastStored checks.
      stored = in.write(s);
    }
    EXPECT_EQ(stored, c.lastStored);
    EXPECT_EQ(in.bufferedBytes(), c.heldBytes);
    ASSERT_TRUE(in.read());
    EXPECT_EQ(value.data.length(), c.newestLength);
    // The read drops every older sample, leaving the newest one's bytes and a count of 1.
    EXPECT_EQ(in.bufferedBytes(), c.heldAfterRead);
    EXPECT_EQ(in.bufferedCount(), 1u);
  }
}

TEST(InPortTest, TakesOnlyWholeSamplesOfItsOwnType) {
  TimedDoubleSeq value;
  // A ring of four samples.
  InPort<TimedDoubleSeq> in("in", value, 4);
  EXPECT_EQ(in.dataType(), "IDL:RTC/TimedDoubleSeq:1.0");
  auto good = encodeCdr(sample(5), true);
  TimedOctetSeq octets;
  octets.data.length(3);
  auto wrong = encodeCdr(octets, true);
  // The octets are well-formed CDR of another type, and the port must refuse them.
  EXPECT_EQ(in.putCdr(wrong->get_buffer(), wrong->length(), true), OpenRTM::PORT_ERROR);
  EXPECT_EQ(in.putCdr(good->get_buffer(), good->length() - 1, true),  // cut short
            OpenRTM::PORT_ERROR);
  // Neither refused put stored anything.
  EXPECT_FALSE(in.isNew());
  EXPECT_EQ(in.putCdr(good->get_buffer(), good->length(), true), OpenRTM::PORT_OK);
  ASSERT_TRUE(in.read());
  EXPECT_EQ(value.data[0], 5);
  // A sample larger than the whole byte budget is refused as such.
  in.setMaxBufferBytes(4);
  EXPECT_EQ(in.putCdr(good->get_buffer(), good->length(), true), OpenRTM::BUFFER_FULL);
}

TEST(OutPortTest, KeepsEightSamplesAndSucceedsWithoutConnections) {
  TimedOctetSeq value;
  // The out-port's buffer holds 8 samples by default.
  OutPort<TimedOctetSeq> out("out", value);
  EXPECT_EQ(out.getBufferLength(), 8u);
  EXPECT_EQ(out.dataType(), "IDL:RTC/TimedOctetSeq:1.0");
  for (int i = 0; i < 20; ++i) {
    value.data.length(static_cast<CORBA::ULong>(i));
    // With no connection, publish reports success.
    EXPECT_TRUE(out.write());
  }
  EXPECT_EQ(out.bufferedCount(), 8u);
  EXPECT_EQ(out.targetCount(), 0u);
}

// A ring of 3 given 1 to 5 keeps 3, 4 and 5. peek(0) is the newest, peek(2) the oldest, and an
// index past what is held gives null.
TEST(RingBufferTest, PeekWalksFromNewestToOldest) {
  RingBuffer<int> ring(3);
  for (int i = 1; i <= 5; ++i) ring.put(i);
  ASSERT_EQ(ring.size(), 3u);
  EXPECT_EQ(*ring.peek(0), 5);
  EXPECT_EQ(*ring.peek(2), 3);
  EXPECT_EQ(ring.peek(3), nullptr);
}

}  // namespace
}  // namespace RTC
