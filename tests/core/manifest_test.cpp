/*
 * Tests reading the download manifest and fetching it. parse_manifest takes either an object with
 * a required files map plus optional version, total_files and total_size, or a four-element array
 * in that order. Each file entry is an object with size and sha256 or a [size, sha256] pair. A
 * rejected document gives a single message with its position. FetchManifestTest points a client at
 * a shared local HTTPS server and checks the request sent and the error chains for bad statuses,
 * bodies that are no manifest, no server, and cut-short, oversized or compressed bodies.
 */
#include "core/manifest.h"

#include "support/https_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorn {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// One lowercase and one uppercase digest; the parser keeps digest text as given, and cases below
// show that even "x" is accepted.
const std::string SHA_A = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string SHA_B = "60303AE22B998861BCE3B28F33EEC1BE758A213C86C93C076DBE9F558C11C752";

// Unknown fields of any shape are skipped, absent counters default to 0, "-0" reads as 0, the full
// u32 and u64 ranges fit, and whitespace around the document is allowed. In the array form,
// [1,2,3,{...}] gives version 1, total_files 2 and total_size 3.
TEST(ManifestReader, AcceptedDocuments) {
    struct Case {
        std::string document;
        std::uint32_t version;
        std::uint64_t total_files;
        std::uint64_t total_size;
        std::vector<std::pair<std::string, FileEntry>> files;
    };
    const std::vector<Case> cases = {
        {R"({"files":{}})", 0, 0, 0, {}},
        {" \t\r\n{\"files\":{}}\n\r\t ", 0, 0, 0, {}},
        {R"({"version":3,"files":{},"extra":[1,{}]})", 3, 0, 0, {}},
        {R"({"version":4294967295,"total_files":18446744073709551615,"total_size":0,"files":{}})", 4294967295u,
         18446744073709551615ull, 0, {}},
        {R"({"version":-0,"files":{}})", 0, 0, 0, {}},
        {R"({"unknown":{"files":1,"version":"x"},"files":{"a.bin":{"size":5,"sha256":")" + SHA_A + R"("}},"n":null,"b":true})",
         0, 0, 0, {{"a.bin", {5, SHA_A}}}},
        {R"({"files":{"system/l2.ini":{"size":1,"sha256":"x","note":{"deep":[[[]]]}}}})", 0, 0, 0,
         {{"system/l2.ini", {1, "x"}}}},
        // The last occurrence of a path wins.
        {R"({"files":{"p":{"size":1,"sha256":"first"},"p":{"size":2,"sha256":"second"}}})", 0, 0, 0,
         {{"p", {2, "second"}}}},
        {R"({"files":{"e.bin":[7,")" + SHA_B + R"("]}})", 0, 0, 0, {{"e.bin", {7, SHA_B}}}},
        {R"({"files":{},"total_size":10,"total_files":2})", 0, 2, 10, {}},
        {R"([7,0,0,{}])", 7, 0, 0, {}},
        {R"([1,2,3,{"f":[4,"d"]}])", 1, 2, 3, {{"f", {4, "d"}}}},
    };
    for (const auto& c : cases) {
        auto manifest = parse_manifest(c.document);
        // full() prints the whole error chain when an accepted case unexpectedly fails.
        ASSERT_TRUE(manifest) << c.document << "\n" << manifest.error().full();
        EXPECT_EQ(manifest->version, c.version) << c.document;
        EXPECT_EQ(manifest->total_files, c.total_files) << c.document;
        EXPECT_EQ(manifest->total_size, c.total_size) << c.document;
        EXPECT_EQ(manifest->files.size(), c.files.size()) << c.document;
        for (const auto& [path, entry] : c.files) {
            auto found = manifest->files.find(path);
            ASSERT_NE(found, manifest->files.end()) << c.document << ": " << path;
            EXPECT_EQ(found->second, entry) << c.document << ": " << path;
        }
    }
}

TEST(ManifestReader, PathsAreKeptExactly) {
    auto manifest = parse_manifest(
        R"({"files":{"System/A.dat":[1,"x"],"system/a.dat":[2,"y"],"system\\a.dat":[3,"z"],"\u0073ys/\u00e9":[4,"w"]}})");
    ASSERT_TRUE(manifest) << manifest.error().full();
    EXPECT_EQ(manifest->files.size(), 4u);
    EXPECT_EQ(manifest->files.at("System/A.dat").size, 1u);
    EXPECT_EQ(manifest->files.at("system/a.dat").size, 2u);
    EXPECT_EQ(manifest->files.at("system\\a.dat").size, 3u);
    EXPECT_EQ(manifest->files.at("sys/\xc3\xa9").size, 4u);
}

TEST(ManifestReader, RejectedDocuments) {
    struct Case {
        std::string document;
        std::string error;  // the whole message, or its start when it ends in "…"
    };
    const std::vector<Case> cases = {
        {R"({"files":{},"files":{}})", "duplicate field `files` at line 1 column 19"},
        {R"({"version":1,"version":2,"files":{}})", "duplicate field `version` at line 1 column 22"},
        {R"({"version":1})", "missing field `files` at line 1 column 13"},
        {"{}", "missing field `files` at line 1 column 2"},
        {"{\n  \"version\": 1\n}", "missing field `files` at line 3 column 1"},
        {R"({"version":-1,"files":{}})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
        {R"({"version":4294967296,"files":{}})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        {R"({"version":1.5,"files":{}})", "invalid type: floating point `1.5`, expected u32 at line 1 column 14"},
        {R"({"version":1e2,"files":{}})", "invalid type: floating point `1e2`, expected u32…"},
        {R"({"version":"3","files":{}})", "invalid type: string \"3\", expected u32 at line 1 column 14"},
        {R"({"version":null,"files":{}})", "invalid type: null, expected u32…"},
        {R"({"total_files":18446744073709551616,"files":{}})", "invalid type: floating point `18446744073709551616`, expected u64…"},
        {R"({"total_size":true,"files":{}})", "invalid type: boolean `true`, expected u64…"},
        {R"({"total_size":{},"files":{}})", "invalid type: map, expected u64…"},
        {R"({"files":[]})", "invalid type: sequence, expected a map at line 1 column 10"},
        {R"({"files":"x"})", "invalid type: string \"x\", expected a map…"},
        {"5", "invalid type: integer `5`, expected struct Manifest at line 1 column 1"},
        {"\"manifest\"", "invalid type: string \"manifest\", expected struct Manifest…"},
        {"null", "invalid type: null, expected struct Manifest…"},
        {R"([7])", "invalid length 3, expected struct Manifest with 4 elements at line 1 column 3"},
        {R"([])", "invalid length 3, expected struct Manifest with 4 elements…"},
        {R"([1,2,3])", "invalid length 3, expected struct Manifest with 4 elements…"},
        {R"([1,2,3,{},5])", "trailing elements, expected struct Manifest with 4 elements…"},
        {R"([1,2,3,[]])", "invalid type: sequence, expected a map…"},
        {R"({"files":{"a":{"size":1}}})", "missing field `sha256` at line 1 column 24"},
        {R"({"files":{"a":{}}})", "missing field `size` at line 1 column 16"},
        {R"({"files":{"a":{"sha256":"x"}}})", "missing field `size`…"},
        {R"({"files":{"a":{"size":1,"size":1,"sha256":"x"}}})", "duplicate field `size`…"},
        {R"({"files":{"a":{"sha256":"x","size":1,"sha256":"y"}}})", "duplicate field `sha256`…"},
        {R"({"files":{"a":{"size":-1,"sha256":"x"}}})", "invalid value: integer `-1`, expected u64…"},
        {R"({"files":{"a":{"size":"1","sha256":"x"}}})", "invalid type: string \"1\", expected u64…"},
        {R"({"files":{"a":{"size":1,"sha256":5}}})", "invalid type: integer `5`, expected a string…"},
        {R"({"files":{"a":[]}})", "invalid length 0, expected struct FileEntry with 2 elements…"},
        {R"({"files":{"a":[1]}})", "invalid length 1, expected struct FileEntry with 2 elements…"},
        {R"({"files":{"a":[1,"x",3]}})", "trailing elements, expected struct FileEntry with 2 elements…"},
        {R"({"files":{"a":5}})", "invalid type: integer `5`, expected struct FileEntry…"},
        {R"({"files":{"a":"x"}})", "invalid type: string \"x\", expected struct FileEntry…"},
        {"", "parse error at line 1, column 1: …"},
        {"  \n ", "parse error at line 2, column 2: …"},
        {R"({"files":{}} x)", "parse error at line 1, column 14: …"},
        {R"({"files":{}}{})", "parse error at line 1, column 13: …"},
        {R"({"files":{},})", "parse error…"},
        {R"({"files":{"a":[1,"x"],}})", "parse error…"},
        {"<!DOCTYPE html><html><body>Welcome</body></html>", "parse error at line 1, column 1: …"},
        {R"({"files":{"a":[1,"\xff"]}})", "parse error…"},
        {R"({"junk":[1,2,}],"files":{}})", "parse error…"},
        {"{\"files\":{}", "parse error…"},
    };
    for (const auto& c : cases) {
        auto manifest = parse_manifest(c.document);
        ASSERT_FALSE(manifest) << c.document;
        const std::string& message = manifest.error().message();
        // A rejected document carries one message with no context added, unlike the fetch errors
        // below.
        EXPECT_EQ(manifest.error().chain().size(), 1u) << c.document;
        const std::string ellipsis = "…";
        // The ellipsis is several UTF-8 bytes, so the check compares bytes. A case ending in it is
        // matched as a prefix, and any other case must match exactly.
        if (c.error.size() >= ellipsis.size() && c.error.compare(c.error.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0)
            EXPECT_THAT(message, StartsWith(c.error.substr(0, c.error.size() - ellipsis.size()))) << c.document;
        else
            EXPECT_EQ(message, c.error) << c.document;
    }
}

TEST(ManifestReader, ManyEntries) {
    std::string document = "{\"version\":2,\"files\":{";
    for (int i = 0; i < 2000; ++i) {
        if (i > 0) document += ',';
        // Entry i has size i * 1000, so the last entry, data/file1999.bin, has 1999000.
        document += fmt::format("\"data/file{}.bin\":{{\"size\":{},\"sha256\":\"{}\"}}", i, i * 1000, SHA_A);
    }
    document += "}}";
    auto manifest = parse_manifest(document);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->files.size(), 2000u);
    EXPECT_EQ(manifest->files.at("data/file1999.bin").size, 1999000u);
}

class FetchManifestTest : public testing::Test {
protected:
    // Members are initialized in declaration order, so server exists before site and url are taken
    // from it.
    test::HttpsServer& server = test::HttpsServer::shared();
    Site site = server.site();
    std::string url = manifest_url(site);

    // The shared server is reset before each test so that routes and requests from earlier tests
    // do not carry over.
    void SetUp() override { server.reset(); }

    Result<Manifest> fetch() {
        auto client = http::build_client(http::VERIFY_CLIENT, site);
        // EXPECT rather than ASSERT, because a function returning a value cannot use ASSERT; a
        // failed client still ends the test when it is dereferenced.
        EXPECT_TRUE(client);
        return fetch_manifest(*client, site);
    }
};

// The manifest URL is the server base plus /downloads/manifest.json, and exactly one request is
// made, carrying USER_AGENT.
TEST_F(FetchManifestTest, ReadsTheSitesManifest) {
    EXPECT_EQ(url, server.base() + "/downloads/manifest.json");
    server.serve_bytes("/downloads/manifest.json", R"({"version":1,"files":{"system/l2.ini":{"size":3,"sha256":"abc"}}})");
    auto manifest = fetch();
    ASSERT_TRUE(manifest) << manifest.error().full();
    EXPECT_EQ(manifest->files.at("system/l2.ini"), (FileEntry{3, "abc"}));
    auto seen = server.requests_for("/downloads/manifest.json");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].user_agent, USER_AGENT);
}

// A 4xx or 5xx status fails before the body is read. The chain is a context naming the URL, then
// the status with its class and reason.
TEST_F(FetchManifestTest, ErrorStatus) {
    for (int status : {404, 503}) {
        server.reply("/downloads/manifest.json", status, "<html>nope</html>");
        auto manifest = fetch();
        ASSERT_FALSE(manifest);
        std::string kind = status == 404 ? "client error (404 Not Found)" : "server error (503 Service Unavailable)";
        EXPECT_EQ(manifest.error().full(),
                  "ошибка ответа манифеста от " + url + ": HTTP status " + kind + " for url (" + url + ")");
    }
}

// A Content-Type of text/html does not stop parsing. The chain is the parse context, then the
// decoding error with the URL, then the parser's own message.
TEST_F(FetchManifestTest, BodiesThatAreNoManifest) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<!DOCTYPE html><html><body>Maintenance</body></html>", "parse error at line 1, column 1: "},
        {R"({"files":{}} trailing)", "parse error at line 1, column 16: "},
        {R"({"version":1})", "missing field `files` at line 1 column 13"},
    };
    for (const auto& [body, cause] : cases) {
        server.reply("/downloads/manifest.json", 200, body, {{"Content-Type", "text/html"}});
        auto manifest = fetch();
        ASSERT_FALSE(manifest) << body;
        const auto& chain = manifest.error().chain();
        ASSERT_EQ(chain.size(), 3u) << manifest.error().full();
        EXPECT_EQ(chain[0], "не удалось распарсить manifest.json");
        EXPECT_EQ(chain[1], "error decoding response body for url (" + url + ")");
        EXPECT_THAT(chain[2], StartsWith(cause)) << body;
    }
}

// The server is stopped before the fetch, so sending fails. The chain holds two entries: the
// request context with the URL, then the send error.
TEST_F(FetchManifestTest, NoServer) {
    test::HttpsServer gone;
    Site dead = gone.site();
    gone.stop();
    std::string dead_url = manifest_url(dead);
    auto client = http::build_client(http::PRELAUNCH_CLIENT, dead);
    ASSERT_TRUE(client);
    auto manifest = fetch_manifest(*client, dead);
    ASSERT_FALSE(manifest);
    const auto& chain = manifest.error().chain();
    ASSERT_EQ(chain.size(), 2u) << manifest.error().full();
    EXPECT_EQ(chain[0], "запрос манифеста с " + dead_url);
    EXPECT_THAT(chain[1], StartsWith("error sending request for url (" + dead_url + "): "));
}

// A Content-Length of 500 with a shorter body ends the read early, which is reported like a body
// that does not parse.
TEST_F(FetchManifestTest, BodyCutShortIsAParseFailure) {
    test::Reply cut;
    cut.body = R"({"files":{"a":[1,"x"]}})";
    cut.announced_length = 500;
    server.route("/downloads/manifest.json", cut);
    auto manifest = fetch();
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().chain()[0], "не удалось распарсить manifest.json");
    EXPECT_EQ(manifest.error().chain()[1], "error decoding response body for url (" + url + ")");
}

// MAX_MANIFEST_BYTES applies however the body is framed: chunked, ended by closing, or announced
// by length. An announced length just one over is refused with its own message naming both
// numbers.
TEST_F(FetchManifestTest, BodiesBeyondTheLimitAreRefused) {
    test::Reply endless;
    endless.body = R"({"files":{}}           )";
    endless.endless = true;
    const std::string larger = fmt::format("the body is larger than the {} bytes allowed", MAX_MANIFEST_BYTES);
    struct Case {
        const char* name;
        test::Reply::Framing framing;
        std::optional<std::uint64_t> announced;
        std::string cause;
    };
    const Case cases[] = {
        {"endless, chunked", test::Reply::Framing::Chunked, std::nullopt, larger},
        {"endless, ended by closing", test::Reply::Framing::Close, std::nullopt, larger},
        {"announced one byte too many", test::Reply::Framing::Length, MAX_MANIFEST_BYTES + 1,
         fmt::format("the body announces {} bytes, more than the {} allowed", MAX_MANIFEST_BYTES + 1, MAX_MANIFEST_BYTES)},
    };
    for (const Case& c : cases) {
        endless.framing = c.framing;
        endless.announced_length = c.announced;
        server.route("/downloads/manifest.json", endless);
        auto manifest = fetch();
        ASSERT_FALSE(manifest) << c.name;
        EXPECT_THAT(manifest.error().chain(),
                    testing::ElementsAre("не удалось распарсить manifest.json",
                                         "error decoding response body for url (" + url + ")", c.cause))
            << c.name;
    }
}

TEST_F(FetchManifestTest, ACompressedBodyIsNotUnpacked) {
    // Unpacked by the client, this small body would be a valid manifest.
    test::Reply packed;
    packed.body = test::gzip(R"({"files":{"system/l2.ini":{"size":3,"sha256":"abc"}}})" + std::string(1 << 20, ' '));
    packed.framing = test::Reply::Framing::Chunked;
    packed.headers = {{"Transfer-Encoding", "gzip"}};
    server.route("/downloads/manifest.json", packed);
    auto manifest = fetch();
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().chain()[0], "не удалось распарсить manifest.json");
    EXPECT_THAT(manifest.error().chain().back(), StartsWith("parse error at line 1, column 1: "));
}

}  // namespace
}  // namespace vorn
