# The files for a phone in one tarball: the stripped static binary, its init script and the
# README's sections on phones and on the address check.
# cmake -DSOURCE=... -DBINARY=... -DOUT=DIR -P phone-tarball.cmake
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
file(COPY ${BINARY} ${SOURCE}/android/emmc_pe_test.rc ${SOURCE}/android/Android.bp
     ${SOURCE}/LICENSE DESTINATION ${OUT})
file(READ ${SOURCE}/README.md readme)
# readme_section(TITLE VAR): the README's section "## TITLE", up to the next one, into VAR.
function(readme_section title var)
  string(FIND "${readme}" "\n## ${title}\n" begin)
  if(begin LESS 0)
    message(FATAL_ERROR "README.md has no section \"${title}\"")
  endif()
  string(SUBSTRING "${readme}" ${begin} -1 section)
  string(SUBSTRING "${section}" 1 -1 section)
  string(FIND "${section}" "\n## " end)
  if(end GREATER 0)
    string(SUBSTRING "${section}" 0 ${end} section)
  endif()
  set(${var} "${section}" PARENT_SCOPE)
endfunction()
readme_section("On a phone" phone)
# The address check is run on the phone too.
readme_section("Address check" check)
file(WRITE ${OUT}/README.md "# emmc_pe_test for the phone\n\n${phone}\n${check}\n")
get_filename_component(parent ${OUT} DIRECTORY)
get_filename_component(name ${OUT} NAME)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${name}.tar.gz "--mtime=1970-01-01 00:00:00 UTC" ${name}
                WORKING_DIRECTORY ${parent} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "tar failed")
endif()
