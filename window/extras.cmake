# The traffic log, the trend window and the context menus that open them,
# as their own library: only what attaches them needs Qt Charts.
add_library(window_extras STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Extras.h ${CMAKE_CURRENT_LIST_DIR}/Extras.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ExtrasCommon.h ${CMAKE_CURRENT_LIST_DIR}/ExtrasCommon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TrafficLog.h ${CMAKE_CURRENT_LIST_DIR}/TrafficLog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TrendWindow.h ${CMAKE_CURRENT_LIST_DIR}/TrendWindow.cpp)
target_link_libraries(window_extras PUBLIC window Qt6::Widgets Qt6::Charts PRIVATE project_warnings)
target_compile_definitions(window_extras PRIVATE QT_NO_CONTEXTLESS_CONNECT)
