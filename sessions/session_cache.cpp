// scaffold: the real unit replaces this file
