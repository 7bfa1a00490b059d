# The message catalogue's tables and getters are generated from messages.json at build time; a
# fault in the data file (a key given twice, a missing English text) stops the build there.
# The generator needs only Python's standard library; the system interpreter is preferred over
# whatever a shell environment puts first on PATH.
find_program(LUNVO_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT LUNVO_PYTHON3)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(LUNVO_PYTHON3 ${Python3_EXECUTABLE})
endif()
set(_l10n_src ${CMAKE_CURRENT_SOURCE_DIR}/lib/l10n)
set(_l10n_out ${CMAKE_CURRENT_BINARY_DIR}/generated/l10n)
add_custom_command(
  OUTPUT ${_l10n_out}/app_localizations_getters.inc ${_l10n_out}/app_localizations_data.cpp
  COMMAND ${LUNVO_PYTHON3} ${_l10n_src}/generate_messages.py ${_l10n_src}/messages.json ${_l10n_out}
  DEPENDS ${_l10n_src}/generate_messages.py ${_l10n_src}/messages.json
  COMMENT "Generating the message catalogue from messages.json"
  VERBATIM)
target_sources(lunvo_app_lib PRIVATE ${_l10n_out}/app_localizations_data.cpp
               ${_l10n_out}/app_localizations_getters.inc)
# The generator's own tests feed it broken data files.
target_compile_definitions(lunvo_app_lib_test PRIVATE LUNVO_PYTHON="${LUNVO_PYTHON3}")
