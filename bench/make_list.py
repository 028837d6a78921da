#!/usr/bin/env python3
"""Writes a list file of N entries in kelvora's on-disk format (eleven CR LF
lines per entry), the same bytes for the same N and seed.

    make_list.py N PATH [--seed S] [--unique]

Several owners (owner0..owner9); about 1% of entries run a software whose
name holds "Wildcat!". With --unique every name and data phone differs, so
that kelvora-admin check finds no look-alike entries.
"""
import argparse
import random

WORDS = ("Rusty Anchor Keep Night Owl Data Barn Moon Base Silver Dragon Cellar "
         "Lighthouse Harbor Prairie Static Line Attic Castle Orbit Signal Pixel Forge").split()
SOFTWARE = ["Waffle 1.65", "Opus 1.73", "RemoteAccess 2", "PCBoard 15", "Maximus 2.0",
            "Telegard", "Renegade", "Searchlight", "TBBS 2.2", "Spitfire 3"]
SYSTEMS = ["MS-DOS 5.0", "MS-DOS 6.22", "Unix", "OS/2 2.1", "DR-DOS 6", "Xenix", "Coherent"]
BAUDS = ["1200", "2400", "9600", "14400", "16800", "19200", "28800"]
HOURS = ["24 hours", "10pm-6am", "weekends", "6pm-8am", "24 hrs, 7 days"]
FIRST = "Tom Ann Bill Sue Ray Joan Carl Edna Walt Iris Hank Opal".split()
LAST = "Harlan Ward Stokes Finch Moreau Lund Okafor Brandt Quist Vance".split()
FEATURES = ["Files, messages and a few doors", "FidoNet echoes, big file areas",
            "Adventure games and an active chat", "Usenet news and mail twice a day",
            "Ham radio, weather maps", "Programming help, C and Pascal sources",
            "Trade wars, lord, and more doors", "Local echo areas for the county"]


def phone(rng):
    return "%03d-%03d-%04d" % (rng.randrange(200, 999), rng.randrange(200, 999), rng.randrange(10000))


def entry(rng, index, unique):
    name = ("%s %s" % (rng.choice(WORDS), rng.choice(WORDS)))[:19]
    software = "Wildcat! %d.%d" % (rng.randrange(2, 5), rng.randrange(10)) if rng.random() < 0.01 \
        else rng.choice(SOFTWARE)
    data_phone = phone(rng)
    if unique:
        # The index as the name's last word and the phone's last seven digits.
        suffix = " %d" % index
        name = name[:19 - len(suffix)].rstrip() + suffix
        data_phone = "%s%03d-%04d" % (data_phone[:4], index // 10000 % 1000, index % 10000)
    return [name, data_phone, rng.choice(BAUDS), rng.choice(HOURS), rng.choice(SYSTEMS),
            software, rng.choice(FEATURES), rng.choice(FEATURES + [""]),
            "%s %s" % (rng.choice(FIRST), rng.choice(LAST)), "owner%d" % (index % 10), phone(rng)[4:]]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("count", type=int)
    parser.add_argument("path")
    parser.add_argument("--seed", type=int, default=1990)
    parser.add_argument("--unique", action="store_true")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    with open(args.path, "wb") as out:
        chunk = []
        for index in range(args.count):
            chunk.append("\r\n".join(entry(rng, index, args.unique)) + "\r\n")
            if len(chunk) == 10000:
                out.write("".join(chunk).encode("latin-1"))
                chunk = []
        out.write("".join(chunk).encode("latin-1"))


if __name__ == "__main__":
    main()
