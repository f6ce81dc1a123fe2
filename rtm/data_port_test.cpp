#include "rtm/data_port.h"

#include <gtest/gtest.h>

namespace RTC {
namespace {

TimedDoubleSeq sample(double v) {
  TimedDoubleSeq s;
  s.tm.sec = static_cast<CORBA::ULong>(v);
  s.tm.nsec = 0;
  s.data.length(1);
  s.data[0] = v;
  return s;
}

TEST(InPortTest, ReadsNewestSampleFromRingOf64) {
  TimedDoubleSeq value = sample(-1);
  InPort<TimedDoubleSeq> in("in", value);
  EXPECT_EQ(in.getBufferLength(), 64u);
  EXPECT_FALSE(in.isNew());
  EXPECT_FALSE(in.read());  // nothing yet: the variable keeps its value
  EXPECT_EQ(value.data[0], -1);

  for (int i = 0; i < 100; ++i) in.write(sample(i));
  EXPECT_TRUE(in.isNew());
  EXPECT_EQ(in.bufferedCount(), 64u);  // the oldest were overwritten
  EXPECT_EQ(in.unreadCount(), 64u);
  EXPECT_TRUE(in.read());
  EXPECT_EQ(value.data[0], 99);
  EXPECT_EQ(value.tm.sec, 99u);
  EXPECT_FALSE(in.isNew());
  // A read without a new sample gives the newest again.
  value = sample(-1);
  EXPECT_TRUE(in.read());
  EXPECT_EQ(value.data[0], 99);
}

TEST(InPortTest, TakesOnlyWholeSamplesOfItsOwnType) {
  TimedDoubleSeq value;
  InPort<TimedDoubleSeq> in("in", value, 4);
  EXPECT_EQ(in.dataType(), "IDL:RTC/TimedDoubleSeq:1.0");
  auto good = encodeCdr(sample(5), true);
  TimedOctetSeq octets;
  octets.data.length(3);
  auto wrong = encodeCdr(octets, true);
  EXPECT_FALSE(in.putCdr(wrong->get_buffer(), wrong->length(), true));
  EXPECT_FALSE(in.putCdr(good->get_buffer(), good->length() - 1, true));  // cut short
  EXPECT_FALSE(in.isNew());
  EXPECT_TRUE(in.putCdr(good->get_buffer(), good->length(), true));
  ASSERT_TRUE(in.read());
  EXPECT_EQ(value.data[0], 5);
}

TEST(OutPortTest, KeepsEightSamplesAndSucceedsWithoutConnections) {
  TimedOctetSeq value;
  OutPort<TimedOctetSeq> out("out", value);
  EXPECT_EQ(out.getBufferLength(), 8u);
  EXPECT_EQ(out.dataType(), "IDL:RTC/TimedOctetSeq:1.0");
  for (int i = 0; i < 20; ++i) {
    value.data.length(static_cast<CORBA::ULong>(i));
    EXPECT_TRUE(out.write());
  }
  EXPECT_EQ(out.bufferedCount(), 8u);
  EXPECT_EQ(out.targetCount(), 0u);
}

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
