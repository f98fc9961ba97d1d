# Include roots that hold one folder each.
#
# Every header is spelled from the top of the tree ("core/records/json.hpp"),
# but no target sees the top of the tree: a library's public include root is
# a folder of the build tree that holds only its own source folder (a link,
# so an edited header is seen at once, and compile errors name a path that
# opens the real file). A target therefore reaches the headers of the
# libraries it links and nothing else: core cannot include helper/ or app/,
# and a missing link dependency fails at the #include, not at the linker.

set(QRV_INCLUDE_ROOTS ${PROJECT_BINARY_DIR}/include)

# quorvane_include_root(<name> <folder> <out-var>): makes the root <name>
# holding <folder> (relative to the source tree) and stores its path.
function(quorvane_include_root name folder out)
  set(root ${QRV_INCLUDE_ROOTS}/${name})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# quorvane_public_headers(<target> [<folder>]): <target>'s own folder
# (default: the folder of the calling CMakeLists.txt) becomes its public
# include root.
function(quorvane_public_headers target)
  if(ARGC GREATER 1)
    set(folder ${ARGV1})
  else()
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  quorvane_include_root(${target} ${folder} root)
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# The tests' fixtures are shared across areas ("tests/dns/support.hpp"):
# every test program and test library sees the tests/ folder, and of the
# product only what it links.
quorvane_include_root(tests tests QRV_TESTS_INCLUDE_ROOT)
