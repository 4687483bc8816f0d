#!/usr/bin/env bash
# Makes a demo recovery ISO: an El Torito EFI boot image (FAT) holding EFI/BOOT/BOOTAA64.EFI.
#   make-iso.sh BOOT_LOADER.efi OUT.iso WORK_DIR VOLUME_ID [BOOT_IMAGE_KIB]
# The boot image is BOOT_IMAGE_KIB KiB (default 2880, a 2.88 MB floppy's size); the ISO is a little
# larger than it.
set -euo pipefail
loader=$1 out=$2 work=$3 volid=$4 kib=${5:-2880}
rm -rf "$work"
mkdir -p "$work/root"
export MTOOLS_SKIP_CHECK=1
mkfs.vfat -C "$work/efiboot.img" "$kib" >/dev/null
mmd -i "$work/efiboot.img" ::EFI ::EFI/BOOT
mcopy -i "$work/efiboot.img" "$loader" ::EFI/BOOT/BOOTAA64.EFI
cp "$work/efiboot.img" "$work/root/"
printf 'Orvane demo recovery image (%s). Its boot loader only announces itself.\n' "$volid" >"$work/root/README.TXT"
xorriso -as mkisofs -quiet -R -J -V "$volid" -e efiboot.img -no-emul-boot -o "$out" "$work/root"
