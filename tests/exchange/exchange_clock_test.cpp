#include "common/clock.h"
#include "tests/exchange/exchange_fixture.h"
#include "tests/support/fake_flood.h"

using namespace kalshi::live;

TEST(DateHeader, KeepsTheValueOfDateLinesOnly)
{
    struct {
        std::string line;
        std::string kept;  // the text after the call, starting from "old"
    } cases[] = {
        {"Date: Tue, 14 Nov 2023 22:13:20 GMT\r\n", "Tue, 14 Nov 2023 22:13:20 GMT"},
        {"date:\t  Tue, 14 Nov 2023 22:13:20 GMT  \r\n", "Tue, 14 Nov 2023 22:13:20 GMT"},
        {"DATE:x\r\n", "x"},
        {"Date:\r\n", ""},
        {"Dated: Tue\r\n", "old"},
        {"Content-Type: application/json\r\n", "old"},
        {"HTTP/1.1 200 OK\r\n", "old"},
        {"\r\n", "old"},
        {"Date", "old"},
    };
    for (auto& c : cases) {
        std::string date = "old";
        std::string line = c.line;
        EXPECT_EQ(capture_date_header(line.data(), 1, line.size(), &date), line.size()) << c.line;
        EXPECT_EQ(date, c.kept) << c.line;
    }
}

TEST(DateHeader, ReadsOnlyPossibleDatesOfTheYears2000To2200)
{
    // Expected values from `date -u -d <date> +%s`.
    struct {
        const char* text;
        int64_t seconds;
    } cases[] = {
        {"Tue, 14 Nov 2023 22:13:20 GMT", 1700000000},
        {"Sat, 01 Jan 2000 00:00:00 GMT", 946684800},
        {"Wed, 31 Dec 2200 23:59:59 GMT", 7289654399},
        {"Fri, 31 Dec 1999 23:59:59 GMT", 0},
        {"Thu, 01 Jan 2201 00:00:00 GMT", 0},
        {"Tue, 14 Nov 99999 22:13:20 GMT", 0},          // five-digit year
        {"Tue, 14 Nov 2147483647 22:13:20 GMT", 0},
        {"Tue, 14 Nov 2023 99999999999:13:20 GMT", 0},  // would overflow int
        {"Tue, 31 Nov 2023 22:13:20 GMT", 0},           // November has 30 days
        {"Tue, 00 Nov 2023 22:13:20 GMT", 0},
        {"Tue, 14 Nov 2023 24:00:00 GMT", 0},
        {"Tue, 14 Nov 2023 22:60:00 GMT", 0},
        {"Tue, 14 Nov 2023 22:13:61 GMT", 0},
        {"Tue, -1 Nov 2023 22:13:20 GMT", 0},
        {"Tue, 14 Nov 2023 22:13 GMT", 0},
        {"", 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(http_date_seconds(c.text), c.seconds) << c.text;
}

using ClockTest = ExchangeTest;

TEST_F(ClockTest, FirstRequestSyncsToTheExchangeClock)
{
    // The fake runs 300 s ahead and refuses stamps more than 5 s off: only a synced stamp passes.
    BalanceResult b = client->get_balance();
    EXPECT_TRUE(b.ok) << b.error;
    EXPECT_EQ(count_to(status_path), 1u);
    EXPECT_NEAR(request_clock_offset(), 300.0, 1.5);
    auto balance = kalshi_requests_to(kalshi, balance_path);
    ASSERT_EQ(balance.size(), 1u);
    EXPECT_EQ(balance[0].status, 200);
    double stamp = std::stod(balance[0].timestamp) / 1000.0;
    EXPECT_NEAR(stamp, now_seconds() + 300.0, 2.0);
}

// Read again every 45 s of real time, and at once once the wall clock was stepped since the last
// read: the offset is tied to the wall clock, so a step leaves every stamp off by as much.
TEST_F(ClockTest, ProbesAgainAfterFortyFiveSecondsOrAStepOfTheWallClock)
{
    const struct {
        const char* name;
        double ran;    // real seconds since the last sync
        double moved;  // how far the wall clock moved meanwhile
        bool probes;
    } cases[] = {
        {"10 s on", 10, 10, false},
        {"44 s on", 44, 44, false},
        {"45.5 s on", 45.5, 45.5, true},
        {"10 s on, the wall clock slewed half a second", 10, 10.5, false},
        {"10 s on, the wall clock set forward 120 s", 10, 130, true},
        {"10 s on, the wall clock set back 120 s", 10, -110, true},
        {"10 s on, the wall clock set back 2 s", 10, 8, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_request_clock();
        ASSERT_TRUE(client->get_balance().ok);
        ASSERT_EQ(count_to(status_path), 1u);
        double synced = request_clock_offset();
        {
            // As the step left it: the offset still holds the old wall clock's.
            std::lock_guard<std::mutex> lock(clock_mutex);
            const Moment now = moment_now();
            last_clock_sync = {now.wall - c.moved, now.steady - c.ran};
            clock_offset = synced + (c.moved - c.ran);
        }
        with_fake([](FakeKalshiExchange& k) { k.requests.clear(); });
        ASSERT_TRUE(client->get_balance().ok);
        EXPECT_EQ(count_to(status_path), c.probes ? 1u : 0u);
        // Stamped right the first time: never refused for its stamp.
        auto balance = kalshi_requests_to(kalshi, balance_path);
        ASSERT_EQ(balance.size(), 1u);
        EXPECT_EQ(balance[0].status, 200);
        EXPECT_NEAR(request_clock_offset(), 300.0, 1.5);
        with_fake([](FakeKalshiExchange& k) { k.requests.clear(); });
    }
}

TEST_F(ClockTest, DateHeaderForms)
{
    // Expected values from `date -u -d <date> +%s`; 0: the clock is left as it was.
    struct {
        const char* date;
        int status;
        int64_t sets;
    } cases[] = {
        {"Tue, 14 Nov 2023 22:13:20 GMT", 200, 1700000000},
        {"Tue, 14 Nov 2023 22:13:20 GMT", 500, 1700000000},  // the status is not looked at
        {"Tue, 14 NOV 2023 22:13:20 GMT", 200, 0},
        {"Tue, 14 Nov 2023 22:13", 200, 0},        // shorter than 20
        {"Tuesday 14 November 2023 22:13:20", 200, 0},
        {"Tue, 14 Xyz 2023 22:13:20 GMT", 200, 0},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 200, 0},  // converts to 0
        {"Sun, 01 Jan 2202 00:00:00 GMT", 200, 0},  // past the years 2000 to 2200
        {"Tue, 14 Nov 99999 22:13:20 GMT", 200, 0},
        // The program stamps, and its state file takes, the years 2020 to 2100 only.
        {"Wed, 01 Jan 2020 00:00:00 GMT", 200, 1577836800},
        {"Fri, 01 Jan 2100 00:00:00 GMT", 200, 4102444800},
        {"Tue, 31 Dec 2019 23:59:59 GMT", 200, 0},
        {"Fri, 01 Jan 2100 00:00:01 GMT", 200, 0},
        {"Mon, 01 Jan 2150 00:00:00 GMT", 200, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.date);
        reset_request_clock();
        {
            std::lock_guard<std::mutex> lock(clock_mutex);
            clock_offset = 7.0;  // a previous sync's offset
        }
        with_fake([&](FakeKalshiExchange& k) {
            k.date_text = c.date;
            k.status_code = c.status;
        });
        sync_clock(false);
        std::lock_guard<std::mutex> lock(clock_mutex);
        if (c.sets) {
            EXPECT_NEAR(clock_offset, (double)c.sets - now_seconds(), 2.0);
            EXPECT_NEAR(last_clock_sync.steady.seconds, steady_now().seconds, 2.0);
        } else {
            EXPECT_EQ(clock_offset, 7.0);
            EXPECT_EQ(last_clock_sync.steady, SteadyTime{});
        }
    }
}

TEST_F(ClockTest, StampIsLocalTimePlusOffsetInMilliseconds)
{
    with_fake([](FakeKalshiExchange& k) { k.date_text = "Tue, 14 Nov 2023 22:13:20 GMT"; });
    client->get_balance();  // refused by the fake's own clock; only the stamp matters here
    auto balance = kalshi_requests_to(kalshi, balance_path);
    ASSERT_FALSE(balance.empty());
    const std::string& stamp = balance[0].timestamp;
    EXPECT_EQ(stamp.size(), 13u) << stamp;
    EXPECT_NEAR(std::stod(stamp), 1700000000000.0, 2000.0);
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos);
}

TEST_F(ClockTest, FailedProbeKeepsTheOffset)
{
    ASSERT_TRUE(client->get_balance().ok);
    double offset = request_clock_offset();
    server.stop();
    sync_clock(true);
    EXPECT_EQ(request_clock_offset(), offset);
}

TEST_F(ClockTest, ProbeIsUnsignedWithTheClientsUserAgent)
{
    sync_clock(true);
    auto probes = kalshi_requests_to(kalshi, status_path);
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].method, "GET");
    EXPECT_EQ(probes[0].key, "");
    EXPECT_EQ(probes[0].signature, "");
    EXPECT_EQ(probes[0].user_agent, "orvanedesk/1.0");
}

TEST(ClockProbe, AStatusReplyPastTheLimitLeavesTheClockAsItWas)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string date = "Tue, 14 Nov 2023 22:13:20 GMT";  // 1700000000
    const struct {
        const char* name;
        uint64_t bytes;
        bool synced;
    } cases[] = {
        {"a status reply of the usual size", 1, true},
        {"one far past the limit", 256 * 1024 * 1024, false},
    };
    std::string saved_host = kalshi_host_url;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFloodBody body("{\"exchange_active\":true,\"pad\":\"", "x", c.bytes);
        body.headers = {{"Date", date}};
        FakeFlood flood(body);
        set_kalshi_host(flood.url());
        reset_request_clock();
        sync_clock(true);
        if (c.synced) {
            EXPECT_NEAR(request_clock_offset(), 1700000000.0 - now_seconds(), 5.0);
        } else {
            EXPECT_EQ(request_clock_offset(), 0.0);
            std::lock_guard<std::mutex> lock(clock_mutex);
            EXPECT_EQ(last_clock_sync.steady, SteadyTime{});
        }
        EXPECT_LT(flood.bytes_sent(), exchange_reply_limit + FakeFlood::in_flight);
    }
    set_kalshi_host(saved_host);
    reset_request_clock();
}
