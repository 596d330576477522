// Shared test fakes are added beside this file.
