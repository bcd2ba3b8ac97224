#!/usr/bin/env bash
# Writes src/theme/zh-label.woff2: the one glyph "中" of the language button's English-page
# label, cut from the CJK font the project's setup installs (fonts-wqy-microhei), so that the
# English page draws it without mapping a whole CJK system font. Needs python3-fonttools and
# python3-brotli (Debian). Rerun only to change the glyphs; the output is kept in the tree.
set -euo pipefail
cd "$(dirname "$0")/.."
font="${1:-/usr/share/fonts/truetype/wqy/wqy-microhei.ttc}"
/usr/bin/python3 -m fontTools.subset "$font" --font-number=0 --unicodes=U+4E2D --flavor=woff2 --no-hinting \
  --layout-features= --output-file=src/theme/zh-label.woff2
