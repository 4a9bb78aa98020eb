// The sticky note page (to be filled in).
'use strict';
