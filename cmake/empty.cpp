// Lets a component with no sources yet still build.
