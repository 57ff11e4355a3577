# cmake-format's settings for the project's CMake files.
with section("format"):
    line_width = 100
    tab_size = 2
    dangle_parens = False
with section("markup"):
    enable_markup = False
