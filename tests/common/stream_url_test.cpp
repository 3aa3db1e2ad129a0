// Stream URLs as Vorna shows them: the key, a password and the query never appear.
#include <gtest/gtest.h>

#include <string>

#include "stream_url.h"

namespace {

struct Shown {
    const char *url;
    const char *shown;
};

const Shown kShown[] = {
    {"rtmp://live.example.net/app/live_1234_abcdef", "rtmp://live.example.net/app/***"},
    {"rtmps://live.example.net:443/rtmp/KEY", "rtmps://live.example.net:443/rtmp/***"},
    {"rtmp://127.0.0.1:1935/live/KEY/", "rtmp://127.0.0.1:1935/live/***"},
    {"rtmp://host/KEY", "rtmp://host/***"},
    {"rtmp://host/app/KEY?token=SECRET", "rtmp://host/app/***?***"},
    {"rtmp://user:SECRET@host/app/KEY", "rtmp://***@host/app/***"},
    {"srt://127.0.0.1:9000?streamid=KEY&passphrase=SECRET", "srt://127.0.0.1:9000?***"},
    {"srt://host:9000/?streamid=KEY", "srt://host:9000/?***"},
    {"srt://host:9000", "srt://host:9000"},
    {"rtmp://host/app/KEY#frag", "rtmp://host/app/***#***"},
    {"", ""},
};

TEST(StreamUrl, TheKeyNeverShows) {
    for (const Shown &c : kShown) {
        char out[256];
        streamurl::hideStreamKey(c.url, out, sizeof out);
        EXPECT_STREQ(out, c.shown) << c.url;
        for (const char *secret : {"KEY", "SECRET", "abcdef"})
            EXPECT_EQ(std::string(out).find(secret), std::string::npos) << c.url;
    }
}

TEST(StreamUrl, AShortBufferCutsAndTerminates) {
    char out[12];
    streamurl::hideStreamKey("rtmp://host.example/app/KEY", out, sizeof out);
    EXPECT_STREQ(out, "rtmp://host");
}

TEST(StreamUrl, KindsByScheme) {
    EXPECT_EQ(streamurl::kindOf("rtmp://h/a/k"), streamurl::Kind::Rtmp);
    EXPECT_EQ(streamurl::kindOf("RTMPS://h/a/k"), streamurl::Kind::Rtmps);
    EXPECT_EQ(streamurl::kindOf("srt://h:1"), streamurl::Kind::Srt);
    EXPECT_EQ(streamurl::kindOf("file:///tmp/a.mkv"), streamurl::Kind::NotAStream);
    EXPECT_EQ(streamurl::kindOf("rtmpx://h/a"), streamurl::Kind::NotAStream);
    EXPECT_EQ(streamurl::kindOf(nullptr), streamurl::Kind::NotAStream);
}

}  // namespace
