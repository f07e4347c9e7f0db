// The phone a sandbox keeps: its maker, CID, sizes and mount table win over what was left out.
#include "kept_phone.h"

#include <cstdio>
#include <exception>
#include <filesystem>

namespace sim {

namespace {

namespace fs = std::filesystem;

// Gives the id in hex with the maker's name in parentheses when the table has a chip model for it:
// 0x15 becomes "0x15 (samsung)", and an unlisted 0x42 becomes just "0x42".
std::string maker_text(int mid) {
    char text[48];
    const char* name = sim::mmc_maker_name(mid);
    snprintf(text, sizeof(text), "0x%02x%s%s%s", mid, *name ? " (" : "", name, *name ? ")" : "");
    return text;
}

}  // namespace

// Adds the largest unit that divides the size exactly: 2048 gives "(2K)", 3145728 gives "(3M)",
// and 1536 gets no unit since it is not a multiple of 1024.
std::string size_text(uint64_t size) {
    std::string text = std::to_string(size) + " bytes";
    if (size >= 1024 && size % 1024 == 0) {
        const char* unit = "K";
        uint64_t n = size >> 10;
        if (n % 1024 == 0) {
            n >>= 10;
            unit = "M";
            if (n % 1024 == 0) {
                n >>= 10;
                unit = "G";
            }
        }
        text += " (" + std::to_string(n) + unit + ")";
    }
    return text;
}

// Each value the sandbox kept either fills an option the user left out or, if the user gave a
// different value, is refused with a message saying how to start over.
uint64_t use_kept_phone(sim::Config& cfg, const Given& given, const std::string& dir) {
    sim::KeptPhone kept;
    std::string root = fs::absolute(dir).lexically_normal().string();
    try {
        kept = sim::kept_phone(root);
    } catch (const std::exception& e) {
        cannot(std::string(e.what()) + "; remove " + dir + " to start a new phone there");
    }
    const std::string start_over =
        "; leave the option out to use the kept phone, or start a "
        "new phone with another --sandbox (or remove " +
        dir + ")";
    // Sizes are compared only when the user gave one and the sandbox kept one.
    if (given.size && kept.userdata_size && *kept.userdata_size != *cfg.userdata_size) {
        refuse("--size " + given.size_text + ": the phone kept in " + dir +
               " has a userdata partition of " + size_text(*kept.userdata_size) + start_over);
    }
    // A kept chip imposes its maker. Its CID defaults to that maker's default CID when the sandbox
    // kept no CID text.
    if (kept.mid) {
        if (given.emmc && *kept.mid != cfg.mmc.mid) {
            refuse("--emmc " + given.emmc_text + ": the phone kept in " + dir + " has an eMMC of " +
                   maker_text(*kept.mid) + start_over);
        }
        cfg.mmc.mid = *kept.mid;
        std::string kept_cid = kept.cid.value_or(sim::mmc_default_cid(*kept.mid));
        if (given.cid && *cfg.mmc.cid != kept_cid) {
            refuse("--cid '" + *cfg.mmc.cid + "': the phone kept in " + dir + " has the CID '" +
                   kept_cid.substr(0, kept_cid.find('\n')) + "'" + start_over);
        }
        if (!given.cid) cfg.mmc.cid = kept.cid;
    } else if (!given.cid) {
        cfg.mmc.cid = sim::mmc_new_cid(cfg.mmc.mid, root);
    }
    // The serial number and the boot command line only fill what the user left out; there is no
    // conflict check for them.
    if (!cfg.mmc.serial) cfg.mmc.serial = kept.serial;
    if (!cfg.mmc.cmdline) cfg.mmc.cmdline = kept.cmdline;
    if (kept.cid_node) {
        if (given.cid_node && *kept.cid_node != cfg.mmc.cid_node) {
            refuse(std::string("--cid-node ") + (cfg.mmc.cid_node ? "present" : "absent") +
                   ": the phone kept in " + dir + (*kept.cid_node ? " has a" : " has no") +
                   " CID node" + start_over);
        }
        cfg.mmc.cid_node = *kept.cid_node;
    }
    // A kept chip goes on reporting the wear it reported, unless told otherwise.
    cfg.wear.keep = kept.mid.has_value();
    // A kept text mount table is read back from the sandbox's own /proc/mounts.
    if (kept.mounts && !given.mounts) {
        cfg.mounts = *kept.mounts;
        if (cfg.mounts == sim::Mounts::text)
            cfg.mounts_text = sim::read_file(root + "/proc/mounts");
    }
    // The part is what it is: a fake part stays one, and a good one good.
    if (kept.wrap_at) {
        if (cfg.part.wrap_at != 0 && cfg.part.wrap_at != *kept.wrap_at) {
            refuse("--wrap-at " + std::to_string(cfg.part.wrap_at) + ": the phone kept in " + dir +
                   (*kept.wrap_at != 0 ? " keeps " + size_text(*kept.wrap_at) + " and wraps"
                                       : " has a part that keeps all of userdata") +
                   start_over);
        }
        cfg.part.wrap_at = *kept.wrap_at;
    }
    if (kept.alias) {
        if (cfg.part.alias.len != 0 && !(cfg.part.alias == *kept.alias)) {
            refuse("--alias: the phone kept in " + dir +
                   (kept.alias->len != 0 ? " has another alias" : " has a part without one") +
                   start_over);
        }
        cfg.part.alias = *kept.alias;
    }
    // The user's size wins; it was already checked against the kept one. Otherwise the kept size
    // is used, else the default.
    if (cfg.userdata_size) return *cfg.userdata_size;
    return kept.userdata_size.value_or(sim::DEFAULT_USERDATA_SIZE);
}

}  // namespace sim
