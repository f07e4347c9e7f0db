# Runs bitmapgen into OUT and compares each file with its committed copy in COMMITTED.
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND ${GEN} ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "bitmapgen failed (${rc})")
endif()
foreach(name font_32x32.cpp banners.cpp)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/${name} ${COMMITTED}/${name}
                  RESULT_VARIABLE differs)
  if(differs)
    message(FATAL_ERROR "${COMMITTED}/${name} differs from what bitmapgen makes now (${OUT}/${name})")
  endif()
endforeach()
