// The asset resolver of the local UI server: answering "/index.html" with its policy header
// (budget: under 0.5 ms) and a 1 MB script (budget: at least 300 MB/s of decompressed output).
// A bundle of the real page's shape is built here, so the numbers do not depend on how much of
// out/ exists yet; the embedded out/ bundle is measured as well when it holds those assets.
#include "shell/bundle.h"
#include "shell/config.h"

#include <benchmark/benchmark.h>
#include <brotli/encode.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// The build tool's settings for text.
std::string brotli(const std::string& text) {
    // Each call makes its own encoder with the default allocators and destroys it before
    // returning, so no encoder state is shared between assets.
    BrotliEncoderState* s = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    BrotliEncoderSetParameter(s, BROTLI_PARAM_QUALITY, 11);
    BrotliEncoderSetParameter(s, BROTLI_PARAM_DISABLE_LITERAL_CONTEXT_MODELING, 1);
    BrotliEncoderSetParameter(s, BROTLI_PARAM_SIZE_HINT, static_cast<std::uint32_t>(text.size()));
    // The buffer starts at the encoder's worst-case bound plus slack, so a single FINISH call can
    // hold the whole stream; it is filled with zeros and shrunk afterwards.
    std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 1024, '\0');
    std::size_t avail_in = text.size(), avail_out = out.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(text.data());
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
    // With FINISH, one call consumes all the input and flushes the stream; a failure aborts,
    // because a bundle without its assets would leave nothing to measure.
    if (!BrotliEncoderCompressStream(s, BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out,
                                     &next_out, nullptr))
        std::abort();
    BrotliEncoderDestroyInstance(s);
    // avail_out counts the unused tail, so subtracting it leaves exactly the written bytes: a
    // buffer of 5000 with 1200 left keeps 3800.
    out.resize(out.size() - avail_out);
    return out;
}

// Minified-script-like text: keywords, punctuation, small numbers, and identifiers from a pool
// in which a few names are frequent and most are rare. It compresses about 2.4 : 1 at the tool's
// settings, worse than real minified chunks (3 to 4 : 1), so the figure errs on the slow side.
std::string script_text(std::size_t size, std::uint32_t seed) {
    // The fixed seed means one (size, seed) pair always gives the same text, so every run measures
    // identical assets.
    std::mt19937 rng(seed);
    std::vector<std::string> names;
    // Builds 2000 identifiers of 1 to 10 characters from the 38-character alphabet; duplicates are
    // possible and harmless.
    for (int i = 0; i < 2000; ++i) {
        std::string n;
        const int len = 1 + static_cast<int>(rng() % 10);
        for (int j = 0; j < len; ++j) n += "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ_$"[rng() % 38];
        names.push_back(n);
    }
    // Two uniform indices are multiplied and scaled back, which skews picks toward low indices:
    // with 2000 names, a=100 and b=50 give 5000/2000 = 2, and reaching index 1000 needs a*b of at
    // least 2,000,000, so both draws must be large.
    auto name = [&]() -> const std::string& {
        const std::uint64_t a = rng() % names.size(), b = rng() % names.size();
        return names[a * b / names.size()];
    };
    constexpr std::array kWords{"function", "return", "const ", "let ",  "if(",    "else",
                                "for(",     "new ",   "this.",  "null",  "void 0", "typeof ",
                                "=>",       "async ", "await ", "case ", "break;", "throw "};
    constexpr std::array kPunct{"(",  ")", "{", "}", ";", ",", ".", "=", "===", "!", "&&",
                                "||", "?", ":", "[", "]", "+", "-", "*", "<",   ">"};
    std::string out;
    out.reserve(size + 64);
    while (out.size() < size) {
        // Shares of the eight-way draw: a keyword, a number and a quoted name pair get 1/8 each,
        // punctuation 2/8, and a bare name the remaining 3/8.
        switch (rng() % 8) {
            case 0:
                out += kWords[rng() % kWords.size()];
                break;
            case 1:
                out += std::to_string(rng() % 1000);
                break;
            case 2:
                out += "\"" + name() + "-" + name() + "\"";
                break;
            case 3:
            case 4:
                out += kPunct[rng() % kPunct.size()];
                break;
            default:
                out += name();
                break;
        }
    }
    // The loop can overshoot by one piece (at most 23 characters, a quoted pair of 10-character
    // names), which the extra 64 reserved bytes cover; resize then cuts the text to exactly the
    // requested size.
    out.resize(size);
    return out;
}

// Forms a quoted 'sha256-...' source token: 43 random Base64 characters plus one '=' make 44, the
// Base64 length of a 32-byte digest.
std::string fake_hash(std::mt19937& rng) {
    static constexpr std::string_view b64 =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string h = "'sha256-";
    for (int i = 0; i < 43; ++i) h += b64[rng() % 64];
    return h + "='";
}

// index.html as the front-end build writes it: about 40 KB, eight inline scripts, two script
// and one style nonce placeholders.
std::string index_page() {
    std::string page =
        "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<style nonce=\"__TOVRANA_STYLE_NONCE__\">html{color:#111}</style>";
    // Twelve external chunk references, so the page is shaped like a real build's head.
    for (int i = 0; i < 12; ++i)
        page += "<script src=\"/_next/static/chunks/" + std::to_string(i) + ".js\" async></script>";
    page += "<script nonce=\"__TOVRANA_SCRIPT_NONCE__\">window.__boot=1</script></head><body>";
    page += "<div id=\"app\">" + script_text(30000, 7) + "</div>";
    // Each pushed chunk gets its own seed, 100 to 106, so these pieces do not repeat one another
    // and compress like distinct text.
    for (int i = 0; i < 7; ++i)
        page += "<script>self.__next_f.push([1,\"" + script_text(1000, 100 + i) + "\"])</script>";
    page += "<script nonce=\"__TOVRANA_SCRIPT_NONCE__\">window.__ready=1</script></body></html>";
    return page;
}

// Owns all the storage that the views in bundle point into: the spans over data, and hashes and
// index_hashes over hash_text. It is only used through the function static below, so it is never
// copied or moved once the views exist.
struct BenchBundle {
    // Parallel vectors in insertion order: the asset key, its compressed bytes and its original
    // size.
    std::vector<std::string> keys, data;
    std::vector<std::size_t> sizes;
    std::vector<std::string> hash_text;
    std::vector<std::string_view> hashes, index_hashes;
    std::vector<shell::Displacement> asset_disps, page_disps;
    std::vector<shell::EmbeddedAsset> assets;
    std::vector<shell::PageHashes> pages;
    shell::EmbeddedBundle bundle;

    // 202 assets in all: the page, a 1 MiB script and 200 small 64-byte files.
    BenchBundle() {
        add("/index.html", index_page());
        add("/_next/static/chunks/big.js", script_text(1 << 20, 42));
        for (int i = 0; i < 200; ++i)
            add("/images/talks/" + std::to_string(i) + ".jpg", script_text(64, 1000 + i));
        std::mt19937 rng(5);
        // All 117 tokens are pushed before any view is taken, so hash_text never reallocates under
        // the views; the first 109 go to the bundle-wide list and the last 8 to the page.
        for (int i = 0; i < 117; ++i) hash_text.push_back(fake_hash(rng));
        hashes.assign(hash_text.begin(), hash_text.begin() + 109);
        index_hashes.assign(hash_text.begin() + 109, hash_text.end());

        std::vector<std::string_view> views(keys.begin(), keys.end());
        // build_chd gives displacements and a slot-to-key order for all the keys; the page table
        // gets its own one-key layout under the same hash key. Either failing aborts.
        auto layout = shell::build_chd(shell::kBundleHashKey, views);
        const std::string_view page_key = "/index.html";
        auto page_layout = shell::build_chd(shell::kBundleHashKey, {&page_key, 1});
        if (!layout || !page_layout) std::abort();
        asset_disps = layout->disps;
        page_disps = page_layout->disps;
        // Assets are stored in slot order, so slot s holds keys[slot_to_key[s]] together with a
        // span over that key's compressed string.
        for (std::uint32_t k : layout->slot_to_key)
            assets.push_back(
                {keys[k],
                 {reinterpret_cast<const std::uint8_t*>(data[k].data()), data[k].size()},
                 sizes[k]});
        pages.push_back({page_key, index_hashes});
        bundle = {shell::kBundleHashKey, asset_disps, assets, hashes, page_disps, pages};
    }
    // The uncompressed length is recorded beside the compressed bytes and becomes the asset's size
    // field.
    void add(std::string key, const std::string& content) {
        keys.push_back(std::move(key));
        data.push_back(brotli(content));
        sizes.push_back(content.size());
    }
};

// Built on first use and kept for the life of the process, so the encoding cost stays out of every
// timed loop.
const BenchBundle& bench_bundle() {
    static const BenchBundle b;
    return b;
}

void run_resolve(benchmark::State& state, const shell::EmbeddedBundle& bundle,
                 std::string_view path) {
    const std::string_view policy = shell::app_config().content_security_policy;
    std::size_t bytes = 0;
    // A missing asset stops the run with an error instead of timing not-found answers.
    for (auto _ : state) {
        auto answer = shell::resolve_ui_asset(bundle, path, policy, true);
        if (!answer) {
            state.SkipWithError("not found");
            return;
        }
        bytes = answer->bytes.size();
        benchmark::DoNotOptimize(answer);
    }
    // bytes holds the last answer's length, so the throughput figure is that length times the
    // iteration count.
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ResolveIndexPage(benchmark::State& state) {
    // This asks for "/" while the page is stored under "/index.html", so the run only produces a
    // figure if the resolver answers the root path with the page.
    run_resolve(state, bench_bundle().bundle, "/");
}
// Ten repetitions, with only their aggregates reported.
BENCHMARK(BM_ResolveIndexPage)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

void BM_ResolveScript1MB(benchmark::State& state) {
    constexpr std::string_view key = "/_next/static/chunks/big.js";
    for (const auto& a : bench_bundle().assets)
        if (a.key == key) state.counters["ratio"] = static_cast<double>(a.size) / a.data.size();
    run_resolve(state, bench_bundle().bundle, key);
}
BENCHMARK(BM_ResolveScript1MB)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

// The same two answers from the bundle embedded from out/, while it holds them.
void BM_ResolveIndexPageEmbedded(benchmark::State& state) {
    // The out/ bundle may not hold the page yet, and in that case the run is skipped instead of
    // failing.
    if (!shell::bundle_get(shell::embedded_bundle(), "/index.html")) {
        state.SkipWithError("out/ has no index.html");
        return;
    }
    run_resolve(state, shell::embedded_bundle(), "/index.html");
}
BENCHMARK(BM_ResolveIndexPageEmbedded)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

// Keeps the largest .js or .mjs asset by its size field; the strict > means that on a tie the
// first one found stays.
void BM_ResolveLargestEmbeddedScript(benchmark::State& state) {
    const shell::EmbeddedAsset* largest = nullptr;
    for (const auto& a : shell::embedded_bundle().assets)
        if ((a.key.ends_with(".js") || a.key.ends_with(".mjs")) &&
            (!largest || a.size > largest->size))
            largest = &a;
    if (!largest) {
        state.SkipWithError("out/ has no script");
        return;
    }
    // The label shows which asset was measured, since the chosen key depends on what out/ holds.
    state.SetLabel(std::string(largest->key));
    run_resolve(state, shell::embedded_bundle(), largest->key);
}
BENCHMARK(BM_ResolveLargestEmbeddedScript)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

// What the UI server does per answer of the page from the kept bundle: the prepared page
// (found by path), fresh nonces and the pieces in between; no copy of the page.
void BM_AnswerIndexPageKept(benchmark::State& state) {
    const auto& bundle = shell::embedded_bundle();
    if (!shell::bundle_get(bundle, "/index.html")) {
        state.SkipWithError("out/ has no index.html");
        return;
    }
    // Called once, outside the timed loop, so its cost does not appear in the figures.
    shell::keep_decoded_files_of(bundle);
    const std::string_view policy = shell::app_config().content_security_policy;
    // These are declared outside the loop and handed to fill_ui_asset on every iteration, so any
    // capacity they keep is reused rather than allocated again.
    std::string nonces;
    std::vector<std::span<const std::uint8_t>> parts;
    std::optional<std::string> csp;
    for (auto _ : state) {
        auto prepared = shell::prepare_ui_asset(bundle, "/index.html", policy, true);
        if (!prepared || !shell::fill_ui_asset(*prepared, nonces, parts, csp)) {
            state.SkipWithError("not answered");
            return;
        }
        benchmark::DoNotOptimize(parts.data());
        benchmark::DoNotOptimize(csp);
    }
}
BENCHMARK(BM_AnswerIndexPageKept)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace
