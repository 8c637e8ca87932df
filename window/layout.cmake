# The main window's layout, compiled into the window library.
set(QZ_LAYOUT_SOURCES
  Layout.cpp
  DumpBox.h DumpBox.cpp
  Lamp.h Lamp.cpp
  Pictures.h Pictures.cpp
  SlantedLine.h SlantedLine.cpp)
