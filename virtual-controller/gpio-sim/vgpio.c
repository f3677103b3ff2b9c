// SPDX-License-Identifier: GPL-2.0-only
/*
 * GPIO simulator for the virtual controller: a chip of ngpio lines (default
 * 64, numbered from base, default 0) whose input levels a test drives through
 * /sys/kernel/vgpio/control, with edge interrupts that fire as a real pin's
 * would. Test code only; never part of a product image.
 *
 * Control file, one command per write:
 *   "set LINE 0|1"     drive the external level of LINE; an input line whose
 *                      interrupt is unmasked fires when the change matches
 *                      its configured edge
 *   "fail LINE ERRNO"  reading LINE's value fails with -ERRNO; ERRNO 0 ends it
 * Reading the file lists every line: number, direction, level, failure.
 */
#include <linux/bitmap.h>
#include <linux/gpio/driver.h>
#include <linux/irq.h>
#include <linux/irq_work.h>
#include <linux/irqdomain.h>
#include <linux/kobject.h>
#include <linux/module.h>
#include <linux/spinlock.h>
#include <linux/sysfs.h>

// Simulates a bank of input and output lines whose input levels come from a sysfs control file
// rather than hardware. A "set" write goes through control_store to vgpio_drive, which stores the
// level and, on a matching edge, marks the line pending and queues an irq_work; that work then
// raises the line's interrupt through the irq domain. GPIO consumers reach the same per-line state
// through the gpio_chip callbacks. Everything lives in the single static vg, set up by vgpio_init
// before the control file appears and torn down by vgpio_exit after it is gone.
#define VGPIO_MAX_LINES 256
#define VGPIO_MAX_ERRNO 4095

static int base;
module_param(base, int, 0444);
MODULE_PARM_DESC(base, "number of the first line (default 0)");

static unsigned int ngpio = 64;
// Mode 0444 keeps the count fixed after load, which matters because it bounds the loops, the
// bitmap operations and the offset check on control writes.
module_param(ngpio, uint, 0444);
MODULE_PARM_DESC(ngpio, "number of lines (default 64)");

struct vgpio_line {
	bool is_output;
	// An edge that arrives while this is set still updates in_level but is not remembered, so
	// unmasking does not replay it.
	bool masked;
	u8 in_level;  /* driven from outside through the control file */
	u8 out_level; /* written by the line's user while it is an output */
	// Held as a positive errno, 0 meaning no failure; vgpio_get negates it.
	int fail_errno;
	unsigned int irq_type;
};

static struct {
	struct gpio_chip gc;
	struct fwnode_handle *fwnode;
	struct irq_domain *domain;
	struct irq_work work;
	spinlock_t lock; /* guards line[] and pending */
	struct vgpio_line line[VGPIO_MAX_LINES];
	// One bit per line, so several matching edges before the work runs merge into one interrupt.
	DECLARE_BITMAP(pending, VGPIO_MAX_LINES);
	struct kobject *kobj;
} vg;

static int vgpio_get_direction(struct gpio_chip *gc, unsigned int off)
{
	return vg.line[off].is_output ? GPIO_LINE_DIRECTION_OUT : GPIO_LINE_DIRECTION_IN;
}

static int vgpio_direction_input(struct gpio_chip *gc, unsigned int off)
{
	unsigned long flags;

	spin_lock_irqsave(&vg.lock, flags);
	vg.line[off].is_output = false;
	spin_unlock_irqrestore(&vg.lock, flags);
	return 0;
}

static int vgpio_direction_output(struct gpio_chip *gc, unsigned int off, int value)
{
	unsigned long flags;

	spin_lock_irqsave(&vg.lock, flags);
	// Direction and level change under one lock hold, so vgpio_get cannot see the line as an
	// output with its previous out_level.
	vg.line[off].is_output = true;
	vg.line[off].out_level = !!value;
	spin_unlock_irqrestore(&vg.lock, flags);
	return 0;
}

static int vgpio_get(struct gpio_chip *gc, unsigned int off)
{
	const struct vgpio_line *l = &vg.line[off];
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&vg.lock, flags);
	if (l->fail_errno)
		ret = -l->fail_errno;
	else
		ret = l->is_output ? l->out_level : l->in_level;
	spin_unlock_irqrestore(&vg.lock, flags);
	return ret;
}

static void vgpio_set(struct gpio_chip *gc, unsigned int off, int value)
{
	unsigned long flags;

	spin_lock_irqsave(&vg.lock, flags);
	vg.line[off].out_level = !!value;
	spin_unlock_irqrestore(&vg.lock, flags);
}

static int vgpio_to_irq(struct gpio_chip *gc, unsigned int off)
{
	// Returns the existing mapping if the line already has one; 0 means failure, as it is never a
	// valid interrupt number.
	unsigned int virq = irq_create_mapping(vg.domain, off);

	return virq ? virq : -ENXIO;
}

static void vgpio_irq_mask(struct irq_data *d)
{
	vg.line[irqd_to_hwirq(d)].masked = true;
}

static void vgpio_irq_unmask(struct irq_data *d)
{
	vg.line[irqd_to_hwirq(d)].masked = false;
}

static int vgpio_irq_set_type(struct irq_data *d, unsigned int type)
{
	// IRQ_TYPE_NONE passes this test and leaves the line with no edge that can match.
	if (type & ~IRQ_TYPE_EDGE_BOTH)
		return -EINVAL; /* edges only, like the sysfs interface asks */
	vg.line[irqd_to_hwirq(d)].irq_type = type;
	return 0;
}

static struct irq_chip vgpio_irq_chip = {
	.name = "vgpio",
	.irq_mask = vgpio_irq_mask,
	.irq_unmask = vgpio_irq_unmask,
	.irq_set_type = vgpio_irq_set_type,
};

static int vgpio_irq_map(struct irq_domain *d, unsigned int virq, irq_hw_number_t hw)
{
	// A fresh mapping starts masked, so the line cannot fire until the irq core unmasks it.
	vg.line[hw].masked = true;
	irq_set_chip_data(virq, &vg);
	irq_set_chip_and_handler(virq, &vgpio_irq_chip, handle_simple_irq);
	irq_set_noprobe(virq);
	return 0;
}

static const struct irq_domain_ops vgpio_domain_ops = {
	.map = vgpio_irq_map,
	.xlate = irq_domain_xlate_twocell,
};

/* Runs in hard interrupt context, where a real chip's handler would. */
static void vgpio_irq_work(struct irq_work *work)
{
	DECLARE_BITMAP(todo, VGPIO_MAX_LINES);
	unsigned long flags;
	unsigned int off;

	spin_lock_irqsave(&vg.lock, flags);
	// Copying and clearing under one lock hold means a bit set by a concurrent vgpio_drive is
	// either in this copy or left for the next run.
	bitmap_copy(todo, vg.pending, ngpio);
	bitmap_zero(vg.pending, ngpio);
	spin_unlock_irqrestore(&vg.lock, flags);

	// Handlers run with the lock released because they may read the line, and vgpio_get takes the
	// same lock.
	for_each_set_bit(off, todo, ngpio) generic_handle_domain_irq(vg.domain, off);
}

static bool vgpio_edge_matches(const struct vgpio_line *l, u8 level)
{
	if (l->is_output || l->masked)
		return false;
	// For a line set to falling only, a change to 1 tests the rising bit and gives false; a change
	// to 0 matches.
	return level ? (l->irq_type & IRQ_TYPE_EDGE_RISING) : (l->irq_type & IRQ_TYPE_EDGE_FALLING);
}

static int vgpio_drive(unsigned int off, u8 level)
{
	struct vgpio_line *l = &vg.line[off];
	unsigned long flags;
	bool fire = false;

	spin_lock_irqsave(&vg.lock, flags);
	// Writing the level already present is no edge and raises nothing.
	if (l->in_level != level) {
		l->in_level = level;
		if (vgpio_edge_matches(l, level)) {
			__set_bit(off, vg.pending);
			fire = true;
		}
	}
	spin_unlock_irqrestore(&vg.lock, flags);
	// If the work is already queued this does nothing, but the pending bit set above is still
	// picked up by that run.
	if (fire)
		irq_work_queue(&vg.work);
	return 0;
}

static ssize_t control_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
			     size_t count)
{
	char cmd[8];
	unsigned int off;
	int value;
	unsigned long flags;

	// The width 7 leaves room for the terminator in cmd. The offset check protects the array
	// index: with 64 lines, "set 64 1" is refused.
	if (sscanf(buf, "%7s %u %d", cmd, &off, &value) != 3 || off >= ngpio)
		return -EINVAL;
	if (!strcmp(cmd, "set")) {
		if (value != 0 && value != 1)
			return -EINVAL;
		vgpio_drive(off, value);
	} else if (!strcmp(cmd, "fail")) {
		if (value < 0 || value > VGPIO_MAX_ERRNO)
			return -EINVAL;
		spin_lock_irqsave(&vg.lock, flags);
		vg.line[off].fail_errno = value;
		spin_unlock_irqrestore(&vg.lock, flags);
	} else {
		return -EINVAL;
	}
	return count;
}

static ssize_t control_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	ssize_t len = 0;
	unsigned int off;

	for (off = 0; off < ngpio; off++) {
		const struct vgpio_line *l = &vg.line[off];

		// With base 0 the longest entry, such as "255 out 1 4095" and its newline, takes 15 bytes,
		// so 256 lines need at most 3840 and fit a 4096-byte page.
		len += sysfs_emit_at(buf, len, "%u %s %u %d\n", base + off,
				     l->is_output ? "out" : "in",
				     l->is_output ? l->out_level : l->in_level, l->fail_errno);
	}
	return len;
}

static struct kobj_attribute control_attr = __ATTR(control, 0644, control_show, control_store);

static int __init vgpio_init(void)
{
	int ret;

	if (ngpio == 0 || ngpio > VGPIO_MAX_LINES)
		return -EINVAL;
	spin_lock_init(&vg.lock);
	init_irq_work(&vg.work, vgpio_irq_work);

	vg.fwnode = irq_domain_alloc_named_fwnode("vgpio");
	if (!vg.fwnode)
		return -ENOMEM;
	// Must exist before the chip is registered, since vgpio_to_irq maps lines through it.
	vg.domain = irq_domain_create_linear(vg.fwnode, ngpio, &vgpio_domain_ops, &vg);
	if (!vg.domain) {
		ret = -ENOMEM;
		goto err_fwnode;
	}

	vg.gc.label = "vgpio";
	vg.gc.owner = THIS_MODULE;
	vg.gc.base = base;
	vg.gc.ngpio = ngpio;
	vg.gc.can_sleep = false;
	vg.gc.get_direction = vgpio_get_direction;
	vg.gc.direction_input = vgpio_direction_input;
	vg.gc.direction_output = vgpio_direction_output;
	vg.gc.get = vgpio_get;
	vg.gc.set = vgpio_set;
	vg.gc.to_irq = vgpio_to_irq;
	ret = gpiochip_add_data(&vg.gc, &vg);
	if (ret)
		goto err_domain;

	// Created last, so a control write can only arrive once the lock, work, domain and chip are
	// ready.
	vg.kobj = kobject_create_and_add("vgpio", kernel_kobj);
	if (!vg.kobj) {
		ret = -ENOMEM;
		goto err_chip;
	}
	ret = sysfs_create_file(vg.kobj, &control_attr.attr);
	if (ret)
		goto err_kobj;
	return 0;

// Each label undoes its own step and falls through to the earlier ones; a failed gpiochip_add_data
// enters at err_domain and frees the domain, then the fwnode.
err_kobj:
	kobject_put(vg.kobj);
err_chip:
	gpiochip_remove(&vg.gc);
err_domain:
	irq_domain_remove(vg.domain);
err_fwnode:
	irq_domain_free_fwnode(vg.fwnode);
	return ret;
}

static void __exit vgpio_exit(void)
{
	unsigned int off;

	// Removing the file first stops new edges, so the later irq_work_sync waits for the last
	// possible run before the mappings and domain it uses go away.
	sysfs_remove_file(vg.kobj, &control_attr.attr);
	kobject_put(vg.kobj);
	gpiochip_remove(&vg.gc);
	irq_work_sync(&vg.work);
	for (off = 0; off < ngpio; off++) {
		unsigned int virq = irq_find_mapping(vg.domain, off);

		// Lines that were never mapped give 0 and are skipped.
		if (virq)
			irq_dispose_mapping(virq);
	}
	irq_domain_remove(vg.domain);
	irq_domain_free_fwnode(vg.fwnode);
}

module_init(vgpio_init);
module_exit(vgpio_exit);

MODULE_DESCRIPTION("GPIO simulator with edge interrupts for the virtual controller");
MODULE_LICENSE("GPL");
