include(GoogleTest)

# ovtessal_add_test_dirs(<label> <folder>)
# Every sub-folder of <folder> holding .cpp files becomes one test executable
# "<label>_<sub-folder>" whose cases ctest runs one by one, labelled <label>.
function(ovtessal_add_test_dirs label folder)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${folder} CONFIGURE_DEPENDS ${folder}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${folder}/${child})
      file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${folder}/${child}/*.cpp)
      if(srcs)
        set(target ${label}_${child})
        add_executable(${target} ${srcs})
        target_link_libraries(${target} PRIVATE ovtessal_gui test_support GTest::gmock)
        if(TARGET devserver_lib)
          add_dependencies(${target} orvane-devserver otessal)
        else()
          add_dependencies(${target} otessal)
        endif()
        gtest_discover_tests(${target}
          DISCOVERY_TIMEOUT 60
          PROPERTIES LABELS ${label} TIMEOUT 600
          ENVIRONMENT "OVTESSAL_BUILD_DIR=${CMAKE_BINARY_DIR};OVTESSAL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
      endif()
    endif()
  endforeach()
endfunction()
