# Layers of the instrument API, bottom up. A layer's sources see the source tree through a
# folder of its own that shows only the subtrees of the layers below it (and its own), so
# an include of a layer above does not resolve and the build fails.

# kvx_layer_root(<out-var> <layer> <subtree>...): makes <build>/layers/<layer> with one link
# per subtree (a path from the project root) and returns the folder.
function(kvx_layer_root var layer)
  set(root ${PROJECT_BINARY_DIR}/layers/${layer})
  set(${var} ${root} PARENT_SCOPE)
  # Made once per list of subtrees: links made anew would make every object look stale.
  set(stamp "${ARGN}")
  if(EXISTS ${root}.subtrees)
    file(READ ${root}.subtrees old)
    if(old STREQUAL stamp)
      return()
    endif()
  endif()
  file(REMOVE_RECURSE ${root})
  foreach(sub IN LISTS ARGN)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${sub})
      message(FATAL_ERROR "layer ${layer}: no ${sub} in the source tree")
    endif()
    get_filename_component(parent ${root}/${sub} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${sub} ${root}/${sub} SYMBOLIC)
  endforeach()
  file(WRITE ${root}.subtrees "${stamp}")
endfunction()

# The layers of KVX_API in order: each sees the subtrees of the ones before it.
set(KVX_LAYERS
  common          common
  api_status      api/status
  api_frames      api/frames
  api_usb         api/usb
  api_flash       api/flash
  api_config      api/config
  rfcontrol       rfcontrol
  consumers       consumers
  api_connection  api/connection
  api_exports     api/exports)

# kvx_layer_subtrees(<out-var> <layer>): the subtrees <layer> may include from. The five
# api/ layers below rfcontrol are ordered status, frames, usb; flash and config both sit
# on usb and do not see each other.
function(kvx_layer_subtrees var layer)
  set(seen "")
  set(pairs ${KVX_LAYERS})
  while(pairs)
    list(POP_FRONT pairs name sub)
    if(NOT (layer STREQUAL "api_config" AND name STREQUAL "api_flash"))
      list(APPEND seen ${sub})
    endif()
    if(name STREQUAL layer)
      set(${var} ${seen} PARENT_SCOPE)
      return()
    endif()
  endwhile()
  message(FATAL_ERROR "no layer ${layer}")
endfunction()
