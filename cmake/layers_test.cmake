# The layer check, tested: configures the fixture project in cmake/testdata/layers once per
# case and checks that an ordered tree configures and that each fault stops the configuration
# with its message. Run by ctest (lunvo_layer_check):
#   cmake -DLUNVO_CMAKE_DIR=<cmake/> -DWORK=<scratch folder> -P layers_test.cmake
set(_fixture ${LUNVO_CMAKE_DIR}/testdata/layers)
set(_failed FALSE)

# "name|-D settings, separated by |||expected": the expected part is empty when the
# configuration must pass, else a text its error must hold.
set(_cases
  "ordered|-DHIGH_LINKS=low|-DHIGH_SUB_LINKS=high|-DLOW_TESTING_LINKS=high|-DHIGH_SOURCES=fills_low_slot.cpp|-DHIGH_SUB_SOURCES=includes_high.cpp||"
  "inversion|-DHIGH_LINKS=low|-DLOW_LINKS=high||layer order: low (low, layer 1: low) links high (high, layer 2: high), which is above it (a package may link only packages of its own or a lower layer)"
  "inversion from a new sub-package|-DLOW_LINKS=high_sub||layer order: low (low, layer 1: low) links high_sub (high/sub, layer 2: high), which is above it"
  "folder in no layer|-DWITH_OTHER=ON||layer order: other is in the folder other, which no layer holds: add the folder (or one above it) to the layer order"
  "test support linked by a library|-DHIGH_LINKS=low_testing||layer order: high (high) links the test-support library low_testing (low/testing), which only programs and other test-support libraries may link"
  "include across layers|-DLOW_SOURCES=includes_high.cpp||layer order: low (low, layer 1: low) includes high/high.h (high, layer 2: high) in low/includes_high.cpp, which is above it (a package may include only headers of its own or a lower layer)"
  "header-only cycle inside a layer|-DHIGH_LINKS=high_sub|-DHIGH_SUB_SOURCES=includes_high.cpp||layer order: a cycle inside layer 2: high: high -> high_sub -> high (high links high_sub, high_sub includes high/high.h)"
  "cycle closed by a function slot|-DHIGH_SUB_SOURCES=fills_high_slot.cpp||layer order: a cycle inside layer 2: high: high -> high_sub -> high (high calls into high_sub through the function slot SetHighHook, high_sub includes high/high.h)"
  "cycle of links inside a layer|-DHIGH_LINKS=high_sub|-DHIGH_SUB_LINKS=high||layer order: a cycle inside layer 2: high: high -> high_sub -> high (high links high_sub, high_sub links high)"
)

foreach(_case IN LISTS _cases)
  string(FIND "${_case}" "||" _split)
  string(SUBSTRING "${_case}" 0 ${_split} _head)
  math(EXPR _after "${_split} + 2")
  string(SUBSTRING "${_case}" ${_after} -1 _expect)
  string(REPLACE "|" ";" _head "${_head}")
  list(POP_FRONT _head _name)
  set(_args ${_head})
  string(MAKE_C_IDENTIFIER "${_name}" _dir)
  file(REMOVE_RECURSE ${WORK}/${_dir})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${_fixture} -B ${WORK}/${_dir} -DLUNVO_CMAKE_DIR=${LUNVO_CMAKE_DIR} ${_args}
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err TIMEOUT 60)
  string(REGEX REPLACE "[ \t\r\n]+" " " _text "${_out} ${_err}")
  if(_expect STREQUAL "")
    if(NOT _rc EQUAL 0)
      message(SEND_ERROR "${_name}: the configuration failed (${_rc}):\n${_err}")
      set(_failed TRUE)
    endif()
  else()
    string(FIND "${_text}" "${_expect}" _at)
    if(_rc EQUAL 0)
      message(SEND_ERROR "${_name}: the configuration passed; expected it to stop with: ${_expect}")
      set(_failed TRUE)
    elseif(_at EQUAL -1)
      message(SEND_ERROR "${_name}: the configuration stopped without the message \"${_expect}\":\n${_err}")
      set(_failed TRUE)
    endif()
  endif()
endforeach()
if(_failed)
  message(FATAL_ERROR "layer check: a case failed")
endif()
message(STATUS "layer check: every case as expected")
