"""scripts/check-layers against small trees of its own: each rule it enforces and what passes.

  python3 check_layers_test.py PATH-TO-check-layers
"""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = None

LAYERS = """\
include-root src
# top
layer apps src/apps/*
# middle
layer middle src/mid
# bottom
layer base src/base tools
allow tools/stamp.cpp -> src/mid/api.h
no-include src unistd.h sys/*
program-folders src/apps
fakes Fake*.h *Fakes.h
targets-above tests
targets-below vendor
sources-above tests
private src/base/own src/base tests/base
"""

# The shape `cmake --graphviz` writes, legend included: a public link has no style, an interface
# link is dashed, a private one dotted; a program named in its own build steps links itself.
GRAPH_HEAD = """\
digraph "t" {
node [
  fontsize = "12"
];
subgraph clusterLegend {
  label = "Legend";
  legendNode0 [ label = "Executable", shape = egg ];
  legendNode1 [ label = "Static Library", shape = octagon ];
  legendNode0 -> legendNode1 [ style = solid ];
  legendNode1 -> legendNode0 [ label = "Interface", style = dashed ];
}
    "node0" [ label = "zel_a", shape = octagon ];
    "node1" [ label = "zel_b", shape = octagon ];
    "node2" [ label = "zel_c", shape = octagon ];
    "node3" [ label = "prog", shape = egg ];
    "node3" -> "node0" [ style = dotted ] // prog -> zel_a
    "node3" -> "node3"  // prog -> prog
    "node0" -> "node1"  // zel_a -> zel_b
    "node1" -> "node2" [ style = dashed ] // zel_b -> zel_c
"""
ACYCLIC = GRAPH_HEAD + "}\n"
CYCLIC = GRAPH_HEAD + '    "node2" -> "node0" [ style = dotted ] // zel_c -> zel_a\n}\n'
# zel_b, defined in the bottom layer, links zel_d, defined in the top one.
LINKED_UP = GRAPH_HEAD + """\
    "node4" [ label = "zel_d", shape = octagon ];
    "node1" -> "node4"  // zel_b -> zel_d
}
"""
# A test target (above every layer) may link anything, and anything may link a vendored library
# (below every layer).
TEST_LINKS = GRAPH_HEAD + """\
    "node5" [ label = "a_test", shape = egg ];
    "node6" [ label = "zel_vendor", shape = octagon ];
    "node5" -> "node0"  // a_test -> zel_a
    "node2" -> "node6"  // zel_c -> zel_vendor
}
"""
# A library of a layer linking a test target; a vendored library linking a library of a layer.
LINKS_TEST = GRAPH_HEAD + """\
    "node5" [ label = "a_test", shape = egg ];
    "node6" [ label = "zel_vendor", shape = octagon ];
    "node1" -> "node5"  // zel_b -> a_test
    "node6" -> "node2"  // zel_vendor -> zel_c
}
"""
# Libraries from outside the tree (a plain library, an imported target) link and are linked
# freely; a node of an aliased target ("NAME\\n(ALIAS)") stands for the target.
OUTSIDE = GRAPH_HEAD.replace('label = "zel_c"', 'label = "zel_c\\n(Zel::c)"') + """\
    "node7" [ label = "dl", shape = septagon ];
    "node8" [ label = "ZLIB::ZLIB", shape = octagon ];
    "node1" -> "node7"  // zel_b -> dl
    "node1" -> "node8"  // zel_b -> ZLIB::ZLIB
    "node2" -> "node8"  // zel_c -> ZLIB::ZLIB
}
"""
# An alias node of a library of the top layer, linked from the bottom one.
ALIAS_UP = GRAPH_HEAD + """\
    "node4" [ label = "zel_d\\n(Zel::d)", shape = octagon ];
    "node1" -> "node4"  // zel_b -> Zel::d
}
"""
# A node of the build whose folder nobody knows.
GHOST = GRAPH_HEAD + """\
    "node9" [ label = "zel_ghost", shape = octagon ];
    "node9" -> "node0"  // zel_ghost -> zel_a
}
"""
# An interface library (which CMake's model leaves out), linked from the bottom layer.
INTERFACE_UP = GRAPH_HEAD + """\
    "node9" [ label = "zel_iface", shape = pentagon ];
    "node1" -> "node9"  // zel_b -> zel_iface
}
"""

# The folder each target is defined in: the links of GRAPH_HEAD go down the layers, and those of
# CYCLIC stay in one layer.
TARGETS = """\
prog src/apps/one
zel_a src/base
zel_b src/base
zel_c tools
zel_d src/apps/two
a_test tests
zel_vendor vendor/lib
"""

# A tree that passes: includes down the layers (by the include root, relative and in angle
# brackets), within one unit of a split layer, the one allowed arrow, and a layer's private file
# included by the layer's own files and its own tests.
BASE = {
    "src/apps/one/main.cpp": '#include "apps/one/One.h"\n#include "mid/api.h"\n',
    "src/apps/one/One.h": "#include <base/util.h>\n#include <vector>\n",
    "src/apps/two/main.cpp": '#include "mid/api.h"\n',
    "src/mid/api.h": '#include "../base/util.h"\n#include "windows.h"\n',
    "src/mid/api.cpp": '#include "mid/api.h"\n',
    "src/base/util.h": "#pragma once\n",
    "src/base/testing/FakeUtil.h": '#include "base/util.h"\n',
    "src/base/sys/wait.h": "#pragma once\n",
    "src/base/waits.cpp": '#include "sys/wait.h"\n',
    "tools/stamp.cpp": '#include "mid/api.h"\n#include <unistd.h>\n',
    "src/base/own/impl.h": "#pragma once\n",
    "src/base/own/impl.cpp": '#include "base/own/impl.h"\n',
    "src/base/user.cpp": '#include "base/own/impl.h"\n',
    "tests/base/FakeClock.h": "",
    "tests/base/impl_test.cpp": '#include "base/own/impl.h"\n#include "FakeClock.h"\n',
    "tests/anything_test.cpp": '#include "apps/one/One.h"\n#include "base/FakeClock.h"\n',
}

# The include folders CMake's model gives each compiled source: src/base/b.cpp is compiled with a
# folder of the middle layer on its path, as a target that links a middle library is.
COMPILED = """\
src/base/b.cpp src/mid/include
"""

CASES = [
    # name, files changed (None removes), layer-file text, graph, exit code, expected messages
    ("a tree whose includes go down passes", {}, LAYERS, ACYCLIC, 0, ["follow the 3 layers"]),
    ("an include into a higher layer fails",
     {"src/base/util.h": '#pragma once\n#include "mid/api.h"\n'}, LAYERS, ACYCLIC, 1,
     ["src/base/util.h:2: includes src/mid/api.h: layer base is below layer middle"]),
    ("a relative include into a higher layer fails",
     {"src/mid/api.cpp": '#include "../apps/two/x.h"\n', "src/apps/two/x.h": ""}, LAYERS,
     ACYCLIC, 1, ["src/mid/api.cpp:1: includes src/apps/two/x.h: layer middle is below"]),
    ("one unit of a split layer including another fails",
     {"src/apps/two/main.cpp": '#include "apps/one/One.h"\n'}, LAYERS, ACYCLIC, 1,
     ["src/apps/two/main.cpp:1: includes src/apps/one/One.h: src/apps/two and src/apps/one are "
      "separate units"]),
    ("a file in no layer fails", {"src/stray/s.cpp": ""}, LAYERS, ACYCLIC, 1,
     ["src/stray/s.cpp: in no layer"]),
    ("an allowed arrow that is gone fails", {"tools/stamp.cpp": ""}, LAYERS, ACYCLIC, 1,
     ["allow tools/stamp.cpp -> src/mid/api.h is no longer needed"]),
    ("a new arrow beside an allowed one fails",
     {"tools/other.cpp": '#include "mid/api.h"\n'}, LAYERS, ACYCLIC, 1,
     ["tools/other.cpp:1: includes src/mid/api.h"]),
    ("a path without extension places its header and source, not a longer name",
     {"src/base/Pair.h": '#include "mid/api.h"\n', "src/base/Pair.cpp": '#include "mid/api.h"\n',
      "src/base/Pairs.h": '#include "mid/api.h"\n'},
     "layer pair src/base/Pair\n" + LAYERS, ACYCLIC, 1,
     ["src/base/Pairs.h:1: includes src/mid/api.h: layer base is below layer middle"]),
    ("libraries that link in a circle fail", {}, LAYERS, CYCLIC, 1,
     ["library cycle: zel_a -> zel_b -> zel_c -> zel_a"]),
    ("a target of a lower layer linking one of a higher layer fails", {}, LAYERS, LINKED_UP, 1,
     ["zel_b (src/base) links zel_d (src/apps/two): layer base is below layer apps"]),
    ("a test target links anything and anything links a vendored library", {}, LAYERS,
     TEST_LINKS, 0, ["7 targets of the tree are placed and link down the layers"]),
    ("a library linking a test target fails, and so does a vendored one linking a layer's", {},
     LAYERS, LINKS_TEST, 1,
     ["zel_b (src/base) links a_test (tests): layer base is below the targets above every layer "
      "(tests)",
      "zel_vendor (vendor/lib) links zel_c (tools): the targets below every layer (vendor) is "
      "below layer base"]),
    ("a target defined in no layer fails", {}, LAYERS.replace("targets-above tests\n", ""),
     ACYCLIC, 1, ["a_test (tests): a target defined in no layer of cmake/layers.txt"]),
    ("libraries from outside the tree are not judged; an alias stands for its target", {},
     LAYERS, OUTSIDE, 0, ["(2 libraries from outside the tree)"]),
    ("an alias of a higher target linked from a lower one fails", {}, LAYERS, ALIAS_UP, 1,
     ["zel_b (src/base) links zel_d (src/apps/two): layer base is below layer apps"]),
    ("a target of the build whose folder is not known fails", {}, LAYERS, GHOST, 1,
     ["zel_ghost: a target of the build whose folder is not known"]),
    ("an interface library is placed by the CMake file that defines it",
     {"src/apps/one/CMakeLists.txt": "add_library(zel_iface INTERFACE)\n"}, LAYERS,
     INTERFACE_UP, 1,
     ["zel_b (src/base) links zel_iface (src/apps/one): layer base is below layer apps"]),
    ("a known link against the order passes while it is there, and its allow line is needed",
     {}, LAYERS + "allow zel_b -> zel_d\n", LINKED_UP, 0, ["link down the layers"]),
    ("an allow line of a link that is gone fails", {}, LAYERS + "allow zel_b -> zel_d\n",
     ACYCLIC, 1, ["allow zel_b -> zel_d is no longer needed"]),
    ("an include found through a target's include folder is checked, in headers too",
     {"src/base/b.cpp": '#include "widget.h"\n#include "inner.h"\n',
      "src/base/inner.h": '#include "widget.h"\n', "src/mid/include/widget.h": ""},
     LAYERS, ACYCLIC, 1,
     ["src/base/b.cpp:1: includes src/mid/include/widget.h: layer base is below layer middle",
      "src/base/inner.h:1: includes src/mid/include/widget.h: layer base is below layer middle"]),
    ("a malformed layer file is refused", {}, LAYERS + "layers wrong\n", ACYCLIC, 2,
     ["cmake/layers.txt:16: not a layer"]),
    # The tests' sources are read: they include any layer's files but a private folder's, and no
    # file of a layer includes theirs.
    ("a file of a layer including a test's file fails",
     {"src/mid/api.cpp": '#include "../../tests/base/FakeClock.h"\n'}, LAYERS, ACYCLIC, 1,
     ["src/mid/api.cpp:1: includes tests/base/FakeClock.h: layer middle is below the sources "
      "above every layer (tests)"]),
    ("a private file included from outside its folder and readers fails, from a test or a layer",
     {"tests/other_test.cpp": '#include "base/own/impl.h"\n',
      "src/mid/api.cpp": '#include "base/own/impl.h"\n',
      "tests/apps/impl_test.cpp": '#include "../../src/base/own/impl.h"\n'},
     LAYERS, ACYCLIC, 1,
     ["tests/other_test.cpp:1: includes src/base/own/impl.h, a private file of src/base/own/ "
      "that only files under src/base/ tests/base/ include: go through the layer's interface",
      "src/mid/api.cpp:1: includes src/base/own/impl.h, a private file",
      "tests/apps/impl_test.cpp:1: includes src/base/own/impl.h, a private file"]),
    ("a private file of a layer included by another file of its layer fails",
     {}, LAYERS.replace("private src/base/own src/base", "private src/base/own"), ACYCLIC, 1,
     ["src/base/user.cpp:1: includes src/base/own/impl.h, a private file of src/base/own/ that "
      "only files under tests/base/ include"]),
    # The layout rules. The passing tree holds a header of its own named like a barred one
    # (src/base/sys/wait.h), a barred header outside the barred folder (tools/stamp.cpp), a fake
    # in a testing/ folder and one under tests/, which is not read.
    ("an operating-system header under a barred folder fails, quoted or not, by name or pattern",
     {"src/mid/api.cpp": '#include <unistd.h>\n#include "sys/stat.h"\n'},
     LAYERS, ACYCLIC, 1,
     ["src/mid/api.cpp:1: includes unistd.h, an operating-system header, which no file under "
      "src/ includes",
      "src/mid/api.cpp:2: includes sys/stat.h, an operating-system header"]),
    ("a program folder without a main.cpp fails", {"src/apps/two/main.cpp": None,
                                                   "src/apps/two/Two.cpp": ""},
     LAYERS, ACYCLIC, 1, ["src/apps/two: a program folder without a main.cpp"]),
    ("a fake outside a testing/ folder fails, by either pattern",
     {"src/base/FakeClock.h": "", "src/mid/testing/MidFakes.h": "", "src/apps/one/OneFakes.h": ""},
     LAYERS, ACYCLIC, 1,
     ["src/apps/one/OneFakes.h: a fake outside a testing/ folder",
      "src/base/FakeClock.h: a fake outside a testing/ folder"]),
]


class CheckLayersTest(unittest.TestCase):
    def run_check(self, files, layers, graph):
        with tempfile.TemporaryDirectory() as tree:
            merged = dict(BASE)
            merged.update(files)
            merged["cmake/layers.txt"] = layers
            for name, text in merged.items():
                if text is None:
                    continue
                os.makedirs(os.path.join(tree, os.path.dirname(name)), exist_ok=True)
                with open(os.path.join(tree, name), "w", encoding="utf-8") as out:
                    out.write(text)
            with open(os.path.join(tree, "targets.dot"), "w", encoding="utf-8") as out:
                out.write(graph)
            with open(os.path.join(tree, "targets.txt"), "w", encoding="utf-8") as out:
                out.write(TARGETS)
            with open(os.path.join(tree, "compiled.txt"), "w", encoding="utf-8") as out:
                out.write(COMPILED)
            return subprocess.run([sys.executable, CHECK, "--tree", tree, "--graph",
                                   os.path.join(tree, "targets.dot"), "--targets",
                                   os.path.join(tree, "targets.txt"), "--compiled",
                                   os.path.join(tree, "compiled.txt")],
                                  capture_output=True, text=True, timeout=60)

    def test_cases(self):
        for name, files, layers, graph, code, messages in CASES:
            with self.subTest(name):
                done = self.run_check(files, layers, graph)
                self.assertEqual(code, done.returncode, done.stdout + done.stderr)
                for message in messages:
                    self.assertIn(message, done.stdout + done.stderr)
                if code != 0:  # nothing reported beyond the expected
                    self.assertEqual(len(messages), len(done.stderr.splitlines()), done.stderr)


if __name__ == "__main__":
    CHECK = sys.argv.pop(1)
    unittest.main()
