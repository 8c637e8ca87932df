# The main window's layout, compiled into the window library.
set(QZ_LAYOUT_SOURCES
  Layout.cpp
  Lamp.h Lamp.cpp
  Pictures.h Pictures.cpp
  SlantedLine.h SlantedLine.cpp)
