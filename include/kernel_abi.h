// Kernel request numbers the program relies on, checked against the kernel headers.
#pragma once

#include <sys/types.h>
#include <linux/fb.h>
#include <linux/fs.h>
#include <linux/mmc/ioctl.h>

static_assert(BLKGETSIZE64 == 0x80081272UL);
static_assert(BLKSECDISCARD == 0x127D);
static_assert(BLKDISCARDZEROES == 0x127C);
static_assert(BLKDISCARD == 0x1277);
static_assert(BLKZEROOUT == 0x127F);
static_assert(FBIOGET_VSCREENINFO == 0x4600);
static_assert(FBIOPUT_VSCREENINFO == 0x4601);
static_assert(FBIOGET_FSCREENINFO == 0x4602);
static_assert(sizeof(struct mmc_ioc_cmd) == 72);
static_assert(MMC_IOC_CMD == 0xC048B300UL);
