# kvx_export_only(<target> <folder>): the shared library exports exactly the names listed
# in the *.txt files of <folder> (one name a line; C++ names mangled), through a linker
# version script made from them; every other symbol, template instances of the standard
# library included, stays local. Tests hold the built library to the same lists.
function(kvx_export_only target folder)
  file(GLOB lists CONFIGURE_DEPENDS ${folder}/*.txt)
  set(names "")
  foreach(f IN LISTS lists)
    file(STRINGS ${f} part)
    list(APPEND names ${part})
  endforeach()
  list(SORT names)
  set(script "{\n  global:\n")
  foreach(n IN LISTS names)
    string(APPEND script "    ${n};\n")
  endforeach()
  string(APPEND script "  local: *;\n};\n")
  set(map ${PROJECT_BINARY_DIR}/symbols/${target}.map)
  file(CONFIGURE OUTPUT ${map} CONTENT "${script}" @ONLY)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  set_property(TARGET ${target} PROPERTY KVX_SYMBOL_LIST ${folder})
endfunction()
