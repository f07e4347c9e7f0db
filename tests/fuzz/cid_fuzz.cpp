// Maker identification from any CID text, then whatever procedure that text selects,
// with every call free to fail.
#include "emmc_fuzz.h"

namespace {

constexpr struct {
    const char* text;
    unsigned mid;
} KNOWN[] = {{"13", 0x13}, {"15", 0x15}, {"70", 0x70}, {"88", 0x88},
             {"90", 0x90}, {"9b", 0x9B}, {"d6", 0xD6}, {"fe", 0xFE}};

// The id the first two characters name, lower-case hexadecimal only; 0xff otherwise.
unsigned expected_mid(const std::string& text) {
    for (const auto& k : KNOWN) {
        if (text.size() >= 2 && text.compare(0, 2, k.text) == 0) return k.mid;
    }
    return 0xFF;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::emmc_fuzz_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::string cid = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 80));
    bool published = in.ConsumeBool();
    fuzz::emmc_fuzz_phone(in);
    if (published) fuzz::set_file(EMMC_CID_NODE, cid);

    report_emmc_health();
    fuzz::emmc_fuzz_check();

    // Read whole (the node is short), the text names the maker; a failed read names none.
    const std::string& log = fuzz::file(KESTFS_LOG_PATH);
    size_t at = log.find("vendor id=0x");
    if (at != std::string::npos) {
        unsigned mid = static_cast<unsigned>(strtoul(log.c_str() + at + 12, nullptr, 16));
        if (mid != expected_mid(cid) && mid != 0xFF) {
            fprintf(stderr, "CID \"%s\" gave vendor id 0x%x\n", cid.c_str(), mid);
            abort();
        }
    }
    return 0;
}
