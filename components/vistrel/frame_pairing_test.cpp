#include "components/vistrel/frame_pairing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Stamp {
  uint32_t sec = 0;
  uint32_t nsec = 0;
};
struct Frame {
  Stamp tm;
  size_t bytes = 100;
};

using Pairs = FramePairing<Frame>;
using Ms = std::chrono::milliseconds;

// An event: a frame arrives ('L'/'R', capture stamp in microseconds, arrival in milliseconds), or
// the cycle takes ('T', at = when) and gets what `want` says: "" nothing, "S<stamp>" a single left
// frame, "P<left>/<right>" a pair.
struct Event {
  char what;
  int64_t stamp;
  int64_t at;
  std::string want;
};

Frame frame(int64_t us, size_t bytes = 100) {
  Frame f;
  f.tm.sec = static_cast<uint32_t>(us / 1000000);
  f.tm.nsec = static_cast<uint32_t>((us % 1000000) * 1000);
  f.bytes = bytes;
  return f;
}

int64_t us(const Frame& f) { return stampNanoseconds(f.tm) / 1000; }

std::string play(Pairs& pairs, const std::vector<Event>& events) {
  const auto t0 = Pairs::Clock::time_point() + std::chrono::hours(1);
  std::string log;
  for (const Event& e : events) {
    const auto at = t0 + Ms(e.at);
    if (e.what == 'T') {
      Frame left, right;
      bool stereo = false;
      std::string got;
      if (pairs.take(&left, &right, &stereo, at))
        got = stereo ? "P" + std::to_string(us(left)) + "/" + std::to_string(us(right))
                     : "S" + std::to_string(us(left));
      if (got != e.want) log += " take at " + std::to_string(e.at) + ": got '" + got + "'";
    } else {
      Frame f = frame(e.stamp);
      pairs.put(e.what == 'R', f, at);
    }
  }
  return log;
}

}  // namespace

// Rows: what arrives in which order, what the cycle takes, and what is counted as dropped.
TEST(FramePairing, PairsOnlyFramesOfOneInstantAndKeepsTheNewest) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    uint64_t pairs, singles, replaced, unpaired, late;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"right first, then left",
       {{'R', 1000, 0, ""}, {'L', 1000, 5, ""}, {'T', 0, 6, "P1000/1000"}}, 1, 0, 0, 0, 0},
      // The newest left and the newest right would be 66000 with 33000: never taken.
      {"two lefts ahead of their rights",
       {{'R', 0, 0, ""}, {'L', 0, 1, ""}, {'T', 0, 2, "P0/0"}, {'L', 33000, 40, ""},
        {'L', 66000, 70, ""}, {'R', 33000, 75, ""}, {'R', 66000, 76, ""},
        {'T', 0, 77, "P66000/66000"}, {'T', 0, 78, ""}}, 3, 0, 1, 0, 0},
      {"streams offset by 15 ms never pair",
       {{'R', 15000, 0, ""}, {'L', 0, 1, ""}, {'R', 48000, 33, ""}, {'L', 33000, 34, ""},
        {'R', 81000, 66, ""}, {'L', 66000, 67, ""}, {'T', 0, 68, ""}, {'T', 0, 400, ""}},
       0, 0, 0, 6, 0},
      {"within the tolerance, and just outside it",
       {{'R', 10500, 0, ""}, {'L', 10000, 1, ""}, {'T', 0, 2, "P10000/10500"},
        {'R', 21200, 3, ""}, {'L', 20000, 4, ""}, {'T', 0, 5, ""}}, 1, 0, 0, 0, 0},
      {"a partner older than the newest pair is late",
       {{'R', 2000, 0, ""}, {'L', 2000, 1, ""}, {'L', 1000, 2, ""}, {'R', 1000, 3, ""},
        {'T', 0, 4, "P2000/2000"}}, 1, 0, 0, 0, 2},
      {"waiting older frames go when a newer pair is made",
       {{'R', 1000, 0, ""}, {'R', 2000, 1, ""}, {'L', 2000, 2, ""}, {'T', 0, 3, "P2000/2000"}},
       1, 0, 0, 1, 0},
      {"a left frame waits at most the partner wait",
       {{'R', 0, 0, ""}, {'L', 0, 1, ""}, {'T', 0, 2, "P0/0"}, {'L', 33000, 10, ""},
        {'T', 0, 150, ""}, {'T', 0, 260, ""}, {'R', 33000, 270, ""}, {'T', 0, 271, ""}},
       1, 0, 0, 1, 0},
      {"without a right stream left frames go alone",
       {{'L', 0, 0, ""}, {'L', 33000, 33, ""}, {'T', 0, 34, "S33000"}}, 0, 2, 1, 0, 0},
      {"a right stream silent for longer than its bound",
       {{'R', 0, 0, ""}, {'L', 0, 1, ""}, {'T', 0, 2, "P0/0"}, {'L', 3000000, 3000, ""},
        {'T', 0, 3001, "S3000000"}}, 1, 1, 0, 0, 0},
      {"frames without stamps pair as they come",
       {{'R', 0, 0, ""}, {'L', 0, 1, ""}, {'T', 0, 2, "P0/0"}, {'R', 0, 33, ""},
        {'L', 0, 34, ""}, {'T', 0, 35, "P0/0"}}, 2, 0, 0, 0, 0},
      {"a camera clock that starts again",
       {{'R', 5000000, 0, ""}, {'L', 5000000, 1, ""}, {'T', 0, 2, "P5000000/5000000"},
        {'R', 1000, 33, ""}, {'L', 1000, 34, ""}, {'T', 0, 35, "P1000/1000"}}, 2, 0, 0, 0, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pairs pairs([](const Frame& f) { return f.bytes; });
    EXPECT_EQ(play(pairs, c.events), "");
    const PairingCounts n = pairs.counts();
    EXPECT_EQ(n.pairs, c.pairs);
    EXPECT_EQ(n.singles, c.singles);
    EXPECT_EQ(n.replaced, c.replaced);
    EXPECT_EQ(n.unpaired, c.unpaired);
    EXPECT_EQ(n.late, c.late);
  }
}

TEST(FramePairing, WaitingFramesAreBoundedInCountAndBytes) {
  const auto t0 = Pairs::Clock::now();
  Pairs pairs([](const Frame& f) { return f.bytes; }, 1000);
  {
    Frame f = frame(0);
    pairs.put(true, f, t0);
  }  // a right stream
  for (int i = 1; i <= 12; ++i) {
    Frame f = frame(i * 10000);
    pairs.put(false, f, t0);
  }
  EXPECT_EQ(pairs.counts().unpaired, 12u - Pairs::kMaxWaiting);
  EXPECT_EQ(pairs.held(), 1 + Pairs::kMaxWaiting);

  {
    Frame f = frame(150000, 2000);
    pairs.put(true, f, t0);
  }  // alone larger than the side's budget
  EXPECT_EQ(pairs.counts().oversize, 1u);
  pairs.setMaxBytes(false, 250);  // room for two of 100 bytes
  {
    Frame f = frame(160000);
    pairs.put(false, f, t0);
  }
  EXPECT_EQ(pairs.held(), 1 + 2u);

  // The newest left frame still pairs with its right one.
  bool called = false;
  pairs.setOnReady([&] { called = true; });
  {
    Frame f = frame(160000);
    pairs.put(true, f, t0);
  }
  Frame left, right;
  bool stereo = false;
  ASSERT_TRUE(pairs.take(&left, &right, &stereo, t0));
  EXPECT_TRUE(called);
  EXPECT_TRUE(stereo);
  EXPECT_EQ(us(left), 160000);
  EXPECT_EQ(us(right), 160000);
  EXPECT_EQ(pairs.counts().text(),
            "frames: left 13, right 3; pairs 1, single 0, taken 1; dropped: replaced 0, "
            "unpaired 13, late 0, oversize 1");
}

// Both sides delivered on threads of their own while the cycle takes: every pair taken is of one
// instant, and every frame is accounted for.
TEST(FramePairing, FramesFromTwoThreadsPairOnlyByStamp) {
  Pairs pairs([](const Frame& f) { return f.bytes; });
  constexpr int kFrames = 3000;
  std::atomic<bool> done{false};
  std::vector<std::string> mixed;
  std::thread taker([&] {
    Frame left, right;
    bool stereo = false;
    while (!done) {
      if (pairs.take(&left, &right, &stereo) && stereo && us(left) != us(right))
        mixed.push_back(std::to_string(us(left)) + "/" + std::to_string(us(right)));
    }
  });
  // The two sides race within each frame of the stream, never more than one frame apart (on a
  // loaded machine one thread could otherwise put all its frames before the other starts).
  std::atomic<int> put[2] = {{0}, {0}};
  std::thread sides[2];
  for (int k = 0; k < 2; ++k) {
    sides[k] = std::thread([&pairs, &put, k] {
      for (int i = 1; i <= kFrames; ++i) {
        while (put[1 - k].load() < i - 1) std::this_thread::yield();
        Frame f = frame(i * 10000);
        pairs.put(k == 1, f);
        put[k].store(i);
      }
    });
  }
  for (std::thread& t : sides) t.join();
  done = true;
  taker.join();
  EXPECT_TRUE(mixed.empty()) << mixed.front();
  const PairingCounts n = pairs.counts();
  EXPECT_EQ(n.left, static_cast<uint64_t>(kFrames));
  EXPECT_EQ(n.right, static_cast<uint64_t>(kFrames));
  EXPECT_GT(n.pairs, 0u);
  // Each frame is paired, dropped, or still held.
  EXPECT_EQ(2 * n.pairs + n.singles + n.unpaired + n.late + n.oversize + pairs.held() -
                (pairs.ready() ? 2 : 0),
            static_cast<uint64_t>(2 * kFrames));
}
