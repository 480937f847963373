// The page sanitises a stored body with DOMPurify, which reads node names through the prototype of
// Node, where happy-dom leaves an element's name empty: under Node the bodies are read with jsdom's
// parser, the DOM that DOMPurify supports there. Importing this module sets that up.
import { JSDOM } from 'jsdom';

import { readBodiesWith } from '../../../web/sanitize.js';

readBodiesWith(new JSDOM('').window);
