# Writes the lmpack man page with help2man: the tool's --help and --version, the help of
# every command as a COMMANDS section, and the hand-written sections of lmpack.h2m.
# cmake -DLMPACK=... -DHELP2MAN=... -DINCLUDE=lmpack.h2m -DOUTPUT=lmpack.1 -P lmpack-man.cmake
foreach(var LMPACK HELP2MAN INCLUDE OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "lmpack-man.cmake: ${var} is not set")
  endif()
endforeach()

file(READ ${INCLUDE} sections)
string(APPEND sections "\n[COMMANDS]\n")
foreach(command compress decompress test advise create list extract)
  execute_process(COMMAND ${LMPACK} ${command} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR help STREQUAL "")
    message(FATAL_ERROR "lmpack ${command} --help failed (${status})")
  endif()
  # The exit statuses are told once, in the tool's own help.
  string(REGEX REPLACE "\nExit status:.*$" "\n" help "${help}")
  # Literal text for roff: escape backslashes and hyphens, guard lines that start with a
  # control character.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REPLACE "-" "\\-" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND sections ".SS \"lmpack ${command}\"\n.nf\n${help}.fi\n")
endforeach()

get_filename_component(dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
file(WRITE ${OUTPUT}.h2m "${sections}")
execute_process(
  COMMAND ${HELP2MAN} --no-info --section=1 --include=${OUTPUT}.h2m --output=${OUTPUT} ${LMPACK}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed (${status})")
endif()
