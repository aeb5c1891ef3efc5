// TAPCOM channels between the probe (client, row 0) and a copy of it acting
// as server (row 1), and a request to the real watchdog file.
#include <variant>

#include "probe_fixture.h"

namespace {

using probe::ProbeTest;
using GetFn = TAPCOM_Channel (*)(dword, dword *, dword *, dword *, dword *);
using FinishFn = void (*)(TAPCOM_Channel, dword);

constexpr uint32_t kServer = 0x8E0A00AA;

// The server's answer from inside its handler: plain statics for a C hook.
GetFn g_get;
FinishFn g_finish;
dword g_caller, g_service;

void answering_hook(word event, dword param1, dword) {
  if (event != 0x0FFF) return;
  if (g_get(param1, &g_caller, &g_service, nullptr, nullptr))
    g_finish(reinterpret_cast<TAPCOM_Channel>(static_cast<uintptr_t>(param1)), 0x4711);
}

class TapcomTest : public ProbeTest {
 protected:
  // The receiver tells when a plug-in frees a closed channel.
  struct ClosedChannels : tapsim::Subscriber {
    std::vector<tapsim::event::TapcomClosed> seen;
    std::vector<std::string> names;  // the views of `seen` outlive no event
    void on(const tapsim::Event &e) override {
      if (auto *c = std::get_if<tapsim::event::TapcomClosed>(&e.body)) {
        names.emplace_back(c->plugin);
        seen.push_back(*c);
      }
    }
  } closed;
  void SetUp() override {
    ProbeTest::SetUp();
    rx().subscribe(&closed);
    server = load_probe_copy("Server", kServer);
    ASSERT_EQ(server, 1);
    rx().set_tick(1234);
  }
  void TearDown() override {
    *sym<void (*)(word, dword, dword)>("probe_hook", server) = nullptr;
    rx().unsubscribe(&closed);
    ProbeTest::TearDown();
  }
  TapcomBlock *open(dword to, dword service = 7, dword p1 = 8, dword p2 = 9) {
    return static_cast<TapcomBlock *>(LIB(TAPCOM_OpenChannel)(to, service, p1, p2));
  }
  dword addr(const void *b) { return static_cast<dword>(reinterpret_cast<uintptr_t>(b)); }
  TAPCOM_Channel get_in(int r, const void *block, dword *caller = nullptr, dword *service = nullptr,
                        dword *p1 = nullptr, dword *p2 = nullptr) {
    return call_in<GetFn>(r, "TAPCOM_GetChannel", addr(block), caller, service, p1, p2);
  }
  void finish_in(int r, void *block, dword v) { call_in<FinishFn>(r, "TAPCOM_Finish", block, v); }
  void reject_in(int r, void *block) {
    call_in<void (*)(TAPCOM_Channel)>(r, "TAPCOM_Reject", block);
  }
  void close_in(int r, void *block) {
    call_in<void (*)(TAPCOM_Channel)>(r, "TAPCOM_CloseChannel", block);
  }
  int &count(int r) { return *sym<int>("probe_event_count", r); }
  int server = -1;
};

TEST_F(TapcomTest, RequestToARunningServer) {
  TapcomBlock *b = open(kServer, 7, 8, 9);
  ASSERT_NE(b, nullptr);
  const TapcomBlock want = {TAPCOM_MAGIC, 14, 0, probe::kProbeId, kServer, 0, 7, 8, 9, 0, 0};
  EXPECT_EQ(std::memcmp(b, &want, sizeof want), 0);
  ASSERT_EQ(count(server), 1);
  auto *ev = sym<dword[4]>("probe_events", server);
  EXPECT_EQ(ev[0][0], 0x0FFFu);
  EXPECT_EQ(ev[0][1], addr(b));
  EXPECT_EQ(ev[0][2], 0u);
  EXPECT_EQ(ev[0][3], static_cast<dword>(server));
  EXPECT_EQ(count(0), 0);
  EXPECT_EQ(*sym<int>("LibInitialized"), 1);
  EXPECT_EQ(rx().memory_of("TapProbe").bytes, 44u);
  close_in(row, b);
  EXPECT_EQ(rx().memory_of("TapProbe").blocks, 0u);
}

TEST_F(TapcomTest, NoServerIsAnsweredByTheLibrary) {
  TapcomBlock *b = open(0x8E0A0099);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Status, 1u);
  EXPECT_EQ(b->ReturnValue, 0u);
  EXPECT_EQ(count(0) + count(server), 0);
  close_in(row, b);
  EXPECT_EQ(rx().memory_of("TapProbe").blocks, 0u);
}

TEST_F(TapcomTest, ServerSideStatusRows) {
  TapcomBlock *b = open(kServer, 7, 8, 9);
  ASSERT_NE(b, nullptr);
  dword caller = 0, service = 0, p1 = 0, p2 = 0;
  EXPECT_EQ(get_in(server, b, &caller, &service, &p1, &p2), b);
  EXPECT_EQ(b->Status, 2u);  // Accepted
  EXPECT_EQ(b->TimeStamp, 1234u);
  EXPECT_EQ(caller, probe::kProbeId);
  EXPECT_EQ(service, 7u);
  EXPECT_EQ(p1, 8u);
  EXPECT_EQ(p2, 9u);

  rx().set_tick(1300);
  reject_in(server, b);
  EXPECT_EQ(b->Status, 3u);
  EXPECT_EQ(b->TimeStamp, 1300u);
  rx().set_tick(1400);
  finish_in(server, b, 0x99);  // the last answer wins
  EXPECT_EQ(b->Status, 4u);
  EXPECT_EQ(b->ReturnValue, 0x99u);
  EXPECT_EQ(b->TimeStamp, 1400u);
  reject_in(row, b);  // nobody is asked who answers
  EXPECT_EQ(b->Status, 3u);

  // all out-pointers null: still accepted and stamped
  rx().set_tick(1500);
  EXPECT_EQ(get_in(server, b), b);
  EXPECT_EQ(b->Status, 2u);
  EXPECT_EQ(b->TimeStamp, 1500u);
  close_in(row, b);
}

TEST_F(TapcomTest, RequestForAnotherServerIsLeftAlone) {
  TapcomBlock *b = open(kServer);
  ASSERT_NE(b, nullptr);
  TapcomBlock before = *b;
  dword caller = 0xEE;
  EXPECT_EQ(get_in(row, b, &caller), nullptr);  // the client is not the server
  EXPECT_EQ(std::memcmp(b, &before, sizeof before), 0);
  EXPECT_EQ(caller, 0xEEu);
  close_in(row, b);
}

TEST_F(TapcomTest, OlderClientGetsTheVersionMismatch) {
  TapcomBlock *b = open(kServer);
  ASSERT_NE(b, nullptr);
  b->Version = 13;
  dword caller = 0xEE, service = 0xEE, p1 = 0xEE, p2 = 0xEE;
  EXPECT_EQ(get_in(server, b, &caller, &service, &p1, &p2), b);
  EXPECT_EQ(b->Status, 5u);
  EXPECT_EQ(b->ReturnValue, 14u);
  EXPECT_EQ(b->TimeStamp, 1234u);
  EXPECT_EQ(caller & service & p1 & p2, 0xEEu);
  // the version is tested before the address
  TapcomBlock *c = open(0x8E0A0099);
  ASSERT_NE(c, nullptr);
  c->Version = 0;
  EXPECT_EQ(get_in(server, c), c);
  EXPECT_EQ(c->Status, 5u);
  close_in(row, b);
  close_in(row, c);
}

TEST_F(TapcomTest, BroadcastReachesEveryoneAndTheAnswerStays) {
  // A handler that consumes the event (answers 0) does not stop a request
  // to any server: the rows behind it see it too.
  *sym<dword>("probe_answer", row) = 0;
  TapcomBlock *z = open(0);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(count(0), 1);
  EXPECT_EQ(count(server), 1);
  close_in(row, z);
  *sym<dword>("probe_answer", row) = 0xFFFFFFFF;
  count(0) = count(server) = 0;

  TapcomBlock *b = open(0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(count(0), 1);  // the client's own handler too
  EXPECT_EQ(count(server), 1);
  EXPECT_EQ(b->Status, 0u);  // nobody answered
  // a request to any server: taken without being marked Accepted
  dword service = 0;
  EXPECT_EQ(get_in(server, b, nullptr, &service), b);
  EXPECT_EQ(b->Status, 0u);
  EXPECT_EQ(b->TimeStamp, 1234u);
  EXPECT_EQ(service, 7u);
  close_in(row, b);

  g_get = reinterpret_cast<GetFn>(rx().rows().symbol(server, "TAPCOM_GetChannel"));
  g_finish = reinterpret_cast<FinishFn>(rx().rows().symbol(server, "TAPCOM_Finish"));
  *sym<void (*)(word, dword, dword)>("probe_hook", server) = answering_hook;
  for (dword to : {dword{0}, kServer}) {
    TapcomBlock *c = open(to, 3);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Status, 4u);
    EXPECT_EQ(c->ReturnValue, 0x4711u);
    EXPECT_EQ(g_caller, probe::kProbeId);
    EXPECT_EQ(g_service, 3u);
    close_in(row, c);
  }
  EXPECT_EQ(rx().memory_of("TapProbe").blocks, 0u);
}

TEST_F(TapcomTest, InvalidBlocksAreNeverWritten) {
  EXPECT_EQ(LIB(isValidChannel)(nullptr), 0);
  EXPECT_EQ(get_in(server, nullptr), nullptr);
  finish_in(server, nullptr, 1);
  reject_in(server, nullptr);
  close_in(row, nullptr);

  alignas(4) TapcomBlock fake = {0x14011964, 14, 0, probe::kProbeId, kServer, 0, 7, 8, 9, 0, 0};
  const TapcomBlock before = fake;
  EXPECT_EQ(LIB(isValidChannel)(&fake), 0);
  dword caller = 0xEE;
  EXPECT_EQ(get_in(server, &fake, &caller), nullptr);
  finish_in(server, &fake, 1);
  reject_in(server, &fake);
  close_in(row, &fake);
  fake.Version = 13;
  EXPECT_EQ(get_in(server, &fake), nullptr);
  fake.Version = 14;
  EXPECT_EQ(std::memcmp(&fake, &before, sizeof fake), 0);
  EXPECT_EQ(caller, 0xEEu);
}

TEST_F(TapcomTest, OnlyTheOpenerCloses) {
  TapcomBlock *b = open(kServer);
  ASSERT_NE(b, nullptr);
  close_in(server, b);
  EXPECT_EQ(b->Magic, static_cast<dword>(TAPCOM_MAGIC));
  EXPECT_EQ(LIB(isValidChannel)(b), 1);
  EXPECT_EQ(rx().memory_of("TapProbe").blocks, 1u);
  closed.seen.clear();
  closed.names.clear();
  close_in(row, b);
  EXPECT_EQ(rx().memory_of("TapProbe").blocks, 0u);
  // The block's Magic was cleared before it was freed: a stale pointer to
  // it can never pass for an open channel.
  ASSERT_EQ(closed.seen.size(), 1u);
  EXPECT_EQ(closed.names[0], "TapProbe");
  EXPECT_EQ(closed.seen[0].server, kServer);
  EXPECT_EQ(closed.seen[0].service, 7u);
  EXPECT_EQ(closed.seen[0].status, 0u);
  EXPECT_EQ(closed.seen[0].return_value, 0u);
}

TEST_F(TapcomTest, NoMemoryNoRequest) {
  rx().set(tapsim::Setting::memfail, 1);
  EXPECT_EQ(open(kServer), nullptr);
  EXPECT_EQ(count(server), 0);
  EXPECT_EQ(rx().pts_output(0),
            std::string("TAP_MemAlloc_Chk Warning: TAP_MemAlloc(44) returned NULL pointer @ "
                        "TAPCOM_OpenChannel\n") +
                '\0');
}

// The delivered watchdog takes the request through its key hook and answers.
TEST_F(TapcomTest, TheWatchdogAnswers) {
  int watchdog = load("Quorvel");
  ASSERT_GE(watchdog, 0);
  TapcomBlock *b = open(0x8E0AFFFF, 0xFFFFFFFF, 0, 0);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->Status == 3 || b->Status == 4) << b->Status;
  EXPECT_EQ(b->TimeStamp, 1234u);
  close_in(row, b);
  EXPECT_EQ(rx().memory_of("TapProbe").blocks, 0u);
}

// With every row of the table taken, a request to any server still goes
// out to all of them.
TEST_F(TapcomTest, BroadcastWithEveryRowTaken) {
  for (int i = 2; i < 16; ++i)
    ASSERT_EQ(load_probe_copy("P" + std::to_string(i), 0x8E0A0100 + i), i);
  TapcomBlock *b = open(0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Status, 0u);
  for (int r = 0; r < 16; ++r) EXPECT_EQ(count(r), 1) << r;
  close_in(row, b);
}

}  // namespace
