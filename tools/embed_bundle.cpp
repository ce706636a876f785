// Build step: embeds a front-end directory as the program's UI bundle. Every file is Brotli-
// compressed into one blob that the generated C++ source pulls in with .incbin; the source holds
// the CHD tables over the file keys and the page keys, the SHA-256 source expressions of every
// script file and of each page's inline scripts, all pointing into that blob.
//
// Usage: embed_bundle <directory> <symbol> <output.cpp> <output.bin> [<url-prefix> <directory>]...
// Each trailing pair mounts a further directory under a URL prefix, for files that come from
// outside the front-end tree (a viewer or model files fetched by setup).
#include "shell/bundle.h"
#include "support/fs.h"
#include "tools/cpp_literal.h"

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::cerr << "embed_bundle: " << what << "\n";
    std::exit(1);
}

struct File {
    std::string key;
    fs::path path;
    std::string content;
    std::string compressed;
};

bool has_suffix(std::string_view s, std::string_view suffix) {
    return s.ends_with(suffix);
}

bool is_text_key(std::string_view key) {
    for (std::string_view ext :
         {".html", ".htm", ".js", ".mjs", ".cjs", ".css", ".json", ".map", ".txt", ".md", ".csv",
          ".xml", ".svg", ".webmanifest", ".ttf", ".otf", ".wasm", ".pdf"})
        if (has_suffix(key, ext)) return true;
    return false;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(fmt::format("cannot read {}", path.string()));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail(fmt::format("cannot write {}", path.string()));
}

// `prefix` is empty for the front-end directory and "/name" for a mounted one.
void collect(const fs::path& root, const std::string& prefix, std::vector<File>& files) {
    if (!tovrana::path_exists(root)) {
        // A mounted folder is named on purpose; only the front-end output may be missing.
        if (!prefix.empty())
            fail(fmt::format("{} (mounted at {}) does not exist", root.string(), prefix));
        // A fresh checkout may lack the front-end output; the program then serves nothing.
        std::cerr << "embed_bundle: " << root.string() << " does not exist; embedding no files\n";
        return;
    }
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             root, fs::directory_options::follow_directory_symlink, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        File f;
        f.path = it->path();
        f.key = prefix + "/" + fs::relative(f.path, root).generic_string();
        files.push_back(std::move(f));
    }
    if (ec) fail(fmt::format("cannot walk {}: {}", root.string(), ec.message()));
}

// "/pdfjs/", "pdfjs" and "/pdfjs" all mount at "/pdfjs".
std::string mount_prefix(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    if (text.empty()) fail("a mount needs a URL prefix other than /");
    return "/" + std::string(text);
}

std::vector<File> collect_all(const fs::path& root,
                              const std::vector<std::pair<std::string, fs::path>>& mounts) {
    std::vector<File> files;
    collect(root, "", files);
    for (const auto& [prefix, dir] : mounts) collect(dir, prefix, files);
    std::sort(files.begin(), files.end(),
              [](const File& a, const File& b) { return a.key < b.key; });
    // A mounted file must not shadow a file of the front end, or another mount's.
    const auto twin = std::adjacent_find(
        files.begin(), files.end(), [](const File& a, const File& b) { return a.key == b.key; });
    if (twin != files.end()) fail(fmt::format("two files for the key {}", twin->key));
    return files;
}

// Every answer is decoded anew, so decoding speed counts for more than the last bytes: literal
// context modelling is off (a third faster to decode for about 1.5% more data). Text gets the
// densest quality; media files are compressed already and quality 11 would only slow the build.
std::string compress(const File& f) {
    const int quality = is_text_key(f.key) && f.content.size() <= (8u << 20) ? 11 : 9;
    std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> state(
        BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance);
    if (!state) fail("cannot create a Brotli encoder");
    BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_QUALITY,
                              static_cast<std::uint32_t>(quality));
    BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_LGWIN, BROTLI_DEFAULT_WINDOW);
    BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_DISABLE_LITERAL_CONTEXT_MODELING, 1);
    BrotliEncoderSetParameter(
        state.get(), BROTLI_PARAM_SIZE_HINT,
        static_cast<std::uint32_t>(std::min<std::size_t>(f.content.size(), 1u << 30)));
    std::string out(BrotliEncoderMaxCompressedSize(f.content.size()) + 1024, '\0');
    std::size_t avail_in = f.content.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(f.content.data());
    std::size_t avail_out = out.size();
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
    if (!BrotliEncoderCompressStream(state.get(), BROTLI_OPERATION_FINISH, &avail_in, &next_in,
                                     &avail_out, &next_out, nullptr) ||
        !BrotliEncoderIsFinished(state.get()))
        fail(fmt::format("cannot compress {}", f.key));
    out.resize(out.size() - avail_out);
    return out;
}

void compress_all(std::vector<File>& files) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < files.size();)
            files[i].compressed = compress(files[i]);
    };
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 3u);
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
}

std::string source_expression(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) +
           "'";
}

// --- inline scripts of a page ------------------------------------------------------------

char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// True when `html` at `at` opens (or, with a '/', closes) the element `name`.
bool tag_at(std::string_view html, std::size_t at, std::string_view name, bool closing) {
    std::size_t i = at;
    if (i >= html.size() || html[i] != '<') return false;
    ++i;
    if (closing) {
        if (i >= html.size() || html[i] != '/') return false;
        ++i;
    }
    if (html.size() - i < name.size()) return false;
    for (char c : name)
        if (lower(html[i++]) != c) return false;
    return i == html.size() || is_space(html[i]) || html[i] == '/' || html[i] == '>';
}

std::size_t find_tag(std::string_view html, std::size_t from, std::string_view name, bool closing) {
    for (std::size_t at = html.find('<', from); at != std::string_view::npos;
         at = html.find('<', at + 1))
        if (tag_at(html, at, name, closing)) return at;
    return std::string_view::npos;
}

struct StartTag {
    std::size_t end = std::string_view::npos;  // just past '>'
    bool has_src = false;
};

// Reads the attributes of a start tag that begins at `at`; quoted values may hold '>'.
StartTag read_start_tag(std::string_view html, std::size_t at, std::size_t name_length) {
    StartTag tag;
    std::size_t i = at + 1 + name_length;
    while (i < html.size()) {
        while (i < html.size() && (is_space(html[i]) || html[i] == '/')) ++i;
        if (i >= html.size()) break;
        if (html[i] == '>') {
            tag.end = i + 1;
            return tag;
        }
        std::string name;
        while (i < html.size() && !is_space(html[i]) && html[i] != '/' && html[i] != '>' &&
               html[i] != '=')
            name += lower(html[i++]);
        while (i < html.size() && is_space(html[i])) ++i;
        if (i < html.size() && html[i] == '=') {
            ++i;
            while (i < html.size() && is_space(html[i])) ++i;
            if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                const auto close = html.find(html[i], i + 1);
                i = close == std::string_view::npos ? html.size() : close + 1;
            } else {
                while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
            }
        }
        if (name == "src") tag.has_src = true;
    }
    return tag;
}

// The browser hashes a script's text after the parser has turned CR LF and lone CR into LF.
std::string normalise_newlines(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += '\n';
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Source expressions of the page's inline scripts (no src attribute, non-empty text), in
// document order. Comments and the raw text of other elements cannot open a script.
std::vector<std::string> inline_script_hashes(std::string_view html) {
    constexpr std::string_view raw_text[] = {"style", "textarea", "title", "xmp", "noembed"};
    std::vector<std::string> out;
    std::size_t i = 0;
    while ((i = html.find('<', i)) != std::string_view::npos) {
        if (html.substr(i, 4) == "<!--") {
            const auto end = html.find("-->", i + 4);
            i = end == std::string_view::npos ? html.size() : end + 3;
            continue;
        }
        if (tag_at(html, i, "script", false)) {
            const StartTag tag = read_start_tag(html, i, 6);
            if (tag.end == std::string_view::npos) break;
            const auto close = find_tag(html, tag.end, "script", true);
            const auto stop = close == std::string_view::npos ? html.size() : close;
            const std::string_view text = html.substr(tag.end, stop - tag.end);
            if (!tag.has_src && !text.empty())
                out.push_back(source_expression(normalise_newlines(text)));
            i = stop;
            if (close != std::string_view::npos) i = close + 2;
            continue;
        }
        bool skipped = false;
        for (std::string_view name : raw_text) {
            if (!tag_at(html, i, name, false)) continue;
            const auto close = find_tag(html, i + 1, name, true);
            i = close == std::string_view::npos ? html.size() : close + 2;
            skipped = true;
            break;
        }
        if (!skipped) ++i;
    }
    return out;
}

// --- generated source --------------------------------------------------------------------

std::string literal(std::string_view s) {
    return tovrana::tools::cpp_literal(s) + "sv";
}

std::string asm_string(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string disps_array(std::string_view name, const std::vector<shell::Displacement>& disps) {
    if (disps.empty()) return "";
    std::string out = fmt::format("constexpr Displacement {}[] = {{\n", name);
    for (const auto& [d1, d2] : disps) out += fmt::format("    {{{}u, {}u}},\n", d1, d2);
    return out + "};\n";
}

struct Page {
    std::string key;
    std::vector<std::string> hashes;
};

std::uint64_t next_key(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || (argc - 5) % 2 != 0)
        fail(
            "usage: embed_bundle <directory> <symbol> <output.cpp> <output.bin> "
            "[<url-prefix> <directory>]...");
    const fs::path root = argv[1];
    const std::string symbol = argv[2];
    const fs::path out_cpp = argv[3];
    const fs::path out_bin = fs::absolute(argv[4]);
    std::vector<std::pair<std::string, fs::path>> mounts;
    for (int i = 5; i + 1 < argc; i += 2) mounts.emplace_back(mount_prefix(argv[i]), argv[i + 1]);

    std::vector<File> files = collect_all(root, mounts);
    for (File& f : files) f.content = read_file(f.path);
    compress_all(files);

    std::vector<std::string> global_hashes;
    std::vector<Page> pages;
    for (const File& f : files) {
        if (has_suffix(f.key, ".js") || has_suffix(f.key, ".mjs"))
            global_hashes.push_back(source_expression(f.content));
        if (has_suffix(f.key, ".html")) pages.push_back({f.key, inline_script_hashes(f.content)});
    }

    std::vector<std::string_view> asset_keys, page_keys;
    for (const File& f : files) asset_keys.push_back(f.key);
    for (const Page& p : pages) page_keys.push_back(p.key);

    // The fixed key is kept whenever possible: a small table can leave some bucket with no
    // free placement (the index is linear modulo the table's power-of-two factor), and smaller
    // buckets avoid that. Only if even one key per bucket fails are keys from a fixed sequence
    // tried, so the output stays reproducible, and the record names the key.
    std::uint64_t hash_key = shell::kBundleHashKey;
    std::optional<shell::ChdLayout> asset_map, page_map;
    auto layout = [](std::uint64_t key, std::span<const std::string_view> keys) {
        std::optional<shell::ChdLayout> found;
        for (std::size_t per = shell::kKeysPerDisplacement; per >= 1 && !found; --per)
            found = shell::build_chd(key, keys, per);
        return found;
    };
    for (std::uint64_t state = hash_key, attempt = 0;; ++attempt) {
        asset_map = layout(hash_key, asset_keys);
        page_map = asset_map ? layout(hash_key, page_keys) : std::nullopt;
        if (asset_map && page_map) break;
        if (attempt == 1000) fail("no perfect-hash layout found");
        hash_key = next_key(state);
    }

    std::string blob;
    std::vector<std::size_t> offsets;
    for (const File& f : files) {
        offsets.push_back(blob.size());
        blob += f.compressed;
    }
    write_file(out_bin, blob);

    const std::string blob_symbol = "tovrana_bundle_" + symbol + "_blob";
    std::string src = fmt::format(
        "// Generated by embed_bundle: the embedded UI bundle `{0}`. Do not edit.\n"
        "#include \"shell/bundle.h\"\n\n"
        "#include <cstdint>\n#include <string_view>\n\n"
        "asm(\".pushsection .rodata.{1},\\\"a\\\",@progbits\\n\"\n"
        "    \".balign 16\\n\"\n"
        "    \".globl {1}\\n\"\n"
        "    \".hidden {1}\\n\"\n"
        "    \".type {1}, @object\\n\"\n"
        "    \"{1}:\\n\"\n"
        "    \".incbin \\\"{2}\\\"\\n\"\n"
        "    \".byte 0\\n\"\n"
        "    \".size {1}, . - {1}\\n\"\n"
        "    \".popsection\\n\");\n\n"
        "extern \"C\" __attribute__((visibility(\"hidden\"))) const std::uint8_t {1}[{3}];\n\n"
        "namespace shell {{\n\nnamespace {{\n\nusing namespace std::string_view_literals;\n\n",
        symbol, blob_symbol, asm_string(asm_string(out_bin.string())), blob.size() + 1);

    src += disps_array("asset_disps", asset_map->disps);
    if (!files.empty()) {
        src += "constinit const EmbeddedAsset assets[] = {\n";
        for (std::uint32_t k : asset_map->slot_to_key)
            src += fmt::format("    {{{}, {{{} + {}, {}}}, {}}},\n", literal(files[k].key),
                               blob_symbol, offsets[k], files[k].compressed.size(),
                               files[k].content.size());
        src += "};\n";
    }
    if (!global_hashes.empty()) {
        src += "constexpr std::string_view global_hashes[] = {\n";
        for (const auto& h : global_hashes) src += fmt::format("    {},\n", literal(h));
        src += "};\n";
    }
    src += disps_array("page_disps", page_map->disps);
    for (std::size_t p = 0; p < pages.size(); ++p) {
        if (pages[p].hashes.empty()) continue;
        src += fmt::format("constexpr std::string_view page_{}[] = {{\n", p);
        for (const auto& h : pages[p].hashes) src += fmt::format("    {},\n", literal(h));
        src += "};\n";
    }
    if (!pages.empty()) {
        src += "constinit const PageHashes pages[] = {\n";
        for (std::uint32_t p : page_map->slot_to_key)
            src += fmt::format("    {{{}, {}}},\n", literal(pages[p].key),
                               pages[p].hashes.empty() ? "{}" : fmt::format("page_{}", p));
        src += "};\n";
    }
    auto member = [](bool present, std::string_view name) {
        return present ? std::string(name) : std::string("{}");
    };
    src += fmt::format(
        "\nconstinit const EmbeddedBundle bundle{{\n"
        "    .hash_key = {:#x}ULL,\n"
        "    .asset_disps = {},\n"
        "    .assets = {},\n"
        "    .global_hashes = {},\n"
        "    .page_disps = {},\n"
        "    .pages = {},\n"
        "}};\n\n}}  // namespace\n\n"
        "const EmbeddedBundle& {}() {{ return bundle; }}\n\n}}  // namespace shell\n",
        hash_key, member(!asset_map->disps.empty(), "asset_disps"),
        member(!files.empty(), "assets"), member(!global_hashes.empty(), "global_hashes"),
        member(!page_map->disps.empty(), "page_disps"), member(!pages.empty(), "pages"), symbol);
    write_file(out_cpp, src);

    std::size_t raw = 0;
    for (const File& f : files) raw += f.content.size();
    std::cout << fmt::format(
        "embed_bundle: {} files ({} pages, {} scripts), {} bytes, {} compressed"
        ", hash key {:#x}\n",
        files.size(), pages.size(), global_hashes.size(), raw, blob.size(), hash_key);
    return 0;
}
