#!/bin/sh
# fuzz/seeds/sevenz.sh CORPUS_DIR: small 7z archives made by 7zz, one per
# coder chain and layout the reader handles, as seeds for fuzz_sevenz.
set -eu
mkdir -p "$1"
out=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/dir/sub" "$work/tree/empty"
cd "$work/tree"
printf 'hello hello hello hello\n' > dir/a.txt
printf '' > dir/empty.txt
printf 'Привет' > "dir/sub/файл.txt"
# Bytes with x86, ARM, PowerPC, SPARC, ARM64 and RISC-V branch patterns.
printf '\350\020\000\000\000\351\360\377\377\377\001\002\003\353\360\370\110\000\000\001\100\000\000\001\224\000\000\020\220\000\000\001\357\000\020\000\027\001\000\000\023\001\001\000' > dir/code.bin
head -c 600 /bin/ls >> dir/code.bin
seed() {
    name=$1
    shift
    7zz a -bd -bso0 -bsp0 -y "$@" "$work/$name.7z" dir empty >/dev/null
    cp "$work/$name.7z" "$out/seed-$name.7z"
}
seed copy -mf=off -m0=Copy -mhc=off
seed lzma -mf=off -m0=LZMA -mhc=off
seed lzma2 -mf=off -m0=LZMA2
seed nonsolid -mf=off -ms=off -mhc=off
seed delta -mf=off -m0=Delta:2 -m1=Copy -mhc=off
for filter in BCJ PPC IA64 ARM ARMT SPARC ARM64 RISCV; do
    seed "$filter" "-m0=$filter" -m1=Copy -mhc=off
done
seed bcj2 -mf=BCJ2 -mhc=off
seed bcj2copy -m0=BCJ2 -m1=Copy -m2=Copy -m3=Copy -mb0s0:1 -mb0s1:2 -mb0s2:3 -mhc=off
seed aes -mf=off -psecret -mhe=off
# An update archive with anti-items, its header left uncompressed so that
# mutations reach the file list's properties.
cp "$work/copy.7z" "$work/base.7z"
rm dir/empty.txt
rm -r dir/sub
7zz u -bd -bso0 -bsp0 -mhc=off "$work/base.7z" -u- "-up0q3r2x2y2z0w2!$work/anti.7z" dir empty >/dev/null
cp "$work/anti.7z" "$out/seed-anti.7z"
