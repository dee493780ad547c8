// Encode + decode of a ~1 MB channel message (maps of lists of strings, ints, doubles and byte
// lists), next to the same document through nlohmann::ordered_json's CBOR as a yardstick.
//
//   codec_bench [RUNS]      default: 21 runs; the median of each is printed

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/standard_codec.h"
#include "engine/value.h"

using namespace quillmark;
using Clock = std::chrono::steady_clock;

namespace {

// Number of top-level entries in each document; every entry holds 12 tags, 12 counts, 12 levels
// and a 256-byte waveform, so the printed entry count comes back to this value.
constexpr int kItems = 1200;

// Holds the same data twice: as the engine's Value for StandardMessageCodec and as ordered_json
// for the CBOR yardstick; main only reads it after it is built.
struct Documents {
    Value ours;
    nlohmann::ordered_json reference;
};

// One generator fills both documents, so they hold the same data.
Documents makeDocuments() {
    ValueMap items;
    nlohmann::ordered_json reference = nlohmann::ordered_json::object();
    for (int i = 0; i < kItems; ++i) {
        const std::string key = "recording-" + std::to_string(i);
        Value::List tags;
        Value::List counts;
        Value::List levels;
        nlohmann::ordered_json jsonTags = nlohmann::ordered_json::array();
        nlohmann::ordered_json jsonCounts = nlohmann::ordered_json::array();
        nlohmann::ordered_json jsonLevels = nlohmann::ordered_json::array();
        for (int k = 0; k < 12; ++k) {
            const std::string tag = "segment-" + std::to_string(i * 12 + k) + "-audio.m4a";
            // Worked example: i = 2, k = 3 gives tag "segment-27-audio.m4a" and count 2 * 100003 +
            // 3 * 7919 = 223763; the int64 cast keeps the first product from wrapping for large i.
            const std::int64_t count = std::int64_t{i} * 100003 + k * 7919;
            const double level = (i * 12 + k) * 0.001953125;
            tags.emplace_back(tag);
            counts.emplace_back(count);
            levels.emplace_back(level);
            jsonTags.push_back(tag);
            jsonCounts.push_back(count);
            jsonLevels.push_back(level);
        }
        Value::ByteList blob(256);
        // Each byte is (i + b) * 31 truncated to 8 bits, e.g. i = 0, b = 9 gives 279, stored as
        // 23.
        for (std::size_t b = 0; b < blob.size(); ++b) blob[b] = static_cast<std::uint8_t>((i + b) * 31);

        ValueMap item;
        item.set("id", key);
        item.set("tags", std::move(tags));
        item.set("counts", std::move(counts));
        item.set("levels", std::move(levels));
        item.set("waveform", blob);
        items.set(key, std::move(item));

        // binary() makes nlohmann emit the waveform as a CBOR byte string rather than an array of
        // integers, matching the byte list on our side; ordered_json keeps keys in insertion
        // order.
        reference[key] = nlohmann::ordered_json{{"id", key},
                                                {"tags", std::move(jsonTags)},
                                                {"counts", std::move(jsonCounts)},
                                                {"levels", std::move(jsonLevels)},
                                                {"waveform", nlohmann::ordered_json::binary(blob)}};
    }
    return {Value(std::move(items)), std::move(reference)};
}

// Runs step the given number of times and returns the middle of the sorted wall-clock durations in
// milliseconds: with 21 runs the 11th fastest, with an even count the upper of the two middle
// values. runs must be at least 1, or the indexing reads an empty vector.
template <typename Step>
double medianMs(int runs, Step step) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        step();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    // atoi gives 0 for text that is not a number, and max lifts that and any negative value to one
    // run.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    const Documents documents = makeDocuments();

    const Bytes encoded = StandardMessageCodec::encode(documents.ours);
    const std::vector<std::uint8_t> cbor = nlohmann::ordered_json::to_cbor(documents.reference);
    // Both codecs must reproduce their document before anything is timed, so a broken round trip
    // ends with exit code 1 instead of a speed figure.
    if (!(StandardMessageCodec::decode(encoded) == documents.ours) ||
        nlohmann::ordered_json::from_cbor(cbor) != documents.reference) {
        std::fprintf(stderr, "codec_bench: a round trip changed the document\n");
        return 1;
    }

    std::size_t sink = 0; // keeps the work observable
    const double ours = medianMs(runs, [&] {
        const Bytes bytes = StandardMessageCodec::encode(documents.ours);
        sink += StandardMessageCodec::decode(bytes).asMap().size();
    });
    const double reference = medianMs(runs, [&] {
        const std::vector<std::uint8_t> bytes = nlohmann::ordered_json::to_cbor(documents.reference);
        sink += nlohmann::ordered_json::from_cbor(bytes).size();
    });

    // Each timed run adds the decoded top-level size once per codec, so the printed figure is
    // kItems (1200) whenever every decode returned the whole document.
    std::printf("message: %zu bytes ours, %zu bytes CBOR; %d runs (%zu)\n", encoded.size(), cbor.size(), runs,
                sink / static_cast<std::size_t>(2 * runs));
    std::printf("codec: ours %.2f ms, reference (nlohmann CBOR) %.2f ms, ratio %.2f\n", ours, reference,
                ours / reference);
    return 0;
}
